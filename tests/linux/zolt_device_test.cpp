// zolt end to end on the real Linux host, against the fake machine: the README's demo, command
// by command, once on an emulated image and once on the display device behind /dev/sg0 (and,
// for the USB route, behind its usbfs node), with the same files, output and trace lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"
#include "fake_machine.h"
#include "image_file.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using zolt_test::Outcome;

std::string ZoltBinary() {
  const char *path = std::getenv("ZOLT_BINARY");
  return path ? path : "zolt";
}

// zolt as a child process: it inherits umockdev's preload and testbed, so it sees the fake
// machine; the testbed answers its ioctls on this process's umockdev thread.
Outcome Zolt(const std::vector<std::string> &args, const std::string &route, const fs::path &dir) {
  std::vector<std::string> argv = {ZoltBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  zolt_test::RunOptions options;
  options.cwd = dir.string();
  options.env["ZOLT_IMAGE"] = std::nullopt;
  options.env["ZOLTAPI_TRANSPORT"] = route.empty() ? std::nullopt : std::optional<std::string>(route);
  return zolt_test::Run(argv, options);
}

// What differs between the image and the device by design: the device's name in messages, the
// addresses of the library's memory blocks, and the layout details `info` can read only from an
// image (the real device tells them to the library alone).
std::string Normalized(std::string text, const std::string &image) {
  text = std::regex_replace(text, std::regex("0x[0-9A-F]{8}"), "0x########");
  text = std::regex_replace(text, std::regex("(\\n|^)(flash|clusters|file table) [^\\n]*"), "$1$2 ...");
  for (std::size_t at; (at = text.find("image " + image)) != std::string::npos;)
    text.replace(at, 6 + image.size(), "the USB display device");
  return text;
}

// The trace of the pass-through transport as the bulk transport writes it: the device is found
// by opening the bridge, and the pass-through's own success lines are not written.
std::string AsBulkTrace(std::string text) {
  text = std::regex_replace(text, std::regex("device_name is \\\\\\\\\\.\\\\PhysicalDrive0 -> Got!\\n"), "USB_Open OK.\n");
  return std::regex_replace(
      text, std::regex("(ZOLT1_Inquiry success\\.|>>>'ZOLT1_EraseUnit\\[[0-9]+\\]'>>>|'ZOLT1_EraseUnit\\[[0-9]+\\]' Success!|'ZOLT1_SetRTC' Success\\.)\\n"), "");
}

void WriteFile(const fs::path &path, std::size_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF));
}

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ZoltOnDevice : public ::testing::TestWithParam<std::string> {
 protected:
  zolt_test::ScratchDir scratch{"zolt_device"};
  const fs::path dir = scratch.path();
  void SetUp() override {
  }
};

TEST_P(ZoltOnDevice, DoesTheDemoAsOnAnImage) {
  const std::string route = GetParam();
  const std::string image = (dir / "image.img").string();
  ASSERT_EQ(Zolt({"create", image, "--preset", "small"}, "", dir).status, 0);
  // The device starts as a copy of the same fresh image, written through to a file of its own.
  const fs::path device_file = dir / "device.img";
  fs::copy_file(image, device_file);
  std::string error;
  std::shared_ptr<emu::Firmware> firmware = emu::OpenImage(device_file.string(), &error);
  ASSERT_TRUE(firmware) << error;
  fake::Machine machine;
  machine.AddDisk(1, "ATA", "Samsung SSD 870");
  machine.AddDevice(0, firmware, route == "usb");

  WriteFile(dir / "a.bin", 700, 1);
  WriteFile(dir / "b.bin", 5000, 2);
  WriteFile(dir / "c.bin", 1, 3);
  const std::vector<std::vector<std::string>> demo = {
      {"info"},
      {"add", "a.bin", "b.bin", "c.bin"},
      {"ls"},
      {"ls", "--json"},
      {"get", "1", "-o", "got.bin"},
      {"rm", "0"},
      {"swap", "0", "1"},
      {"ls"},
      {"clock", "--set", "2026-12-23 18:00:00", "--weekday", "3"},
      {"rm", "1"},
      {"info"},
      {"clear", "--yes"},
      {"ls", "--json"},
  };
  // Each side in a directory of its own, so that relative names read the same in both.
  fs::create_directory(dir / "on_image");
  fs::create_directory(dir / "on_device");
  for (const char *name : {"a.bin", "b.bin", "c.bin"}) {
    fs::copy_file(dir / name, dir / "on_image" / name);
    fs::copy_file(dir / name, dir / "on_device" / name);
  }
  for (const auto &command : demo) {
    std::vector<std::string> args = {"--trace"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> on_image = args;
    on_image.insert(on_image.begin(), {"--image", image});
    const Outcome expected = Zolt(on_image, "", dir / "on_image");
    // The route as a user asks for it; --transport usb starts the tool again on the bulk route.
    std::vector<std::string> on_device = args;
    on_device.insert(on_device.begin(), {"--transport", route});
    const Outcome actual = Zolt(on_device, "", dir / "on_device");
    const std::string name = ::testing::PrintToString(command);
    ASSERT_EQ(expected.status, 0) << name << ": " << expected.err;
    EXPECT_EQ(actual.status, 0) << name << ": " << actual.err
                                << (route == "usb" ? ::testing::PrintToString(machine.Usb().Calls()) : "");
    EXPECT_EQ(Normalized(actual.out, image), Normalized(expected.out, image)) << name;
    const std::string trace = Normalized(expected.err, image);
    EXPECT_EQ(Normalized(actual.err, image), route == "usb" ? AsBulkTrace(trace) : trace) << name;
  }
  EXPECT_EQ(ReadFile(dir / "on_device" / "got.bin"), ReadFile(dir / "b.bin"));
  EXPECT_EQ(ReadFile(dir / "on_image" / "got.bin"), ReadFile(dir / "b.bin"));
  // The device kept what the image kept, the clock included.
  std::shared_ptr<emu::Firmware> kept = emu::OpenImage(image, &error);
  ASSERT_TRUE(kept) << error;
  EXPECT_EQ(firmware->flash, kept->flash);
  EXPECT_EQ(firmware->clock, kept->clock);
  EXPECT_TRUE(firmware->violations.empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, ZoltOnDevice, ::testing::Values("scsi", "usb"),
                         [](const auto &info) { return info.param; });

TEST(ZoltDevices, ShowsTheNodesAndWhatToDoWhenTheDeviceIsClosedToTheUser) {
  const zolt_test::ScratchDir scratch("zolt_device");
  const fs::path &dir = scratch.path();
  fake::Machine machine;
  machine.AddDisk(0, "ATA", "Samsung SSD 870");
  auto firmware = std::make_shared<emu::Firmware>(emu::Geometry{});
  firmware->SetIdentity("OVRA", "Pelnavio Display");
  machine.AddDevice(1, firmware, true);

  const Outcome open = Zolt({"devices"}, "", dir);
  EXPECT_EQ(open.status, 0) << open.err;
  EXPECT_THAT(open.out, HasSubstr("/dev/sg0   ATA      Samsung SSD 870  -            read-write\n"));
  EXPECT_THAT(open.out, HasSubstr("/dev/sg1   OVRA     Pelnavio Display usb 001/002  read-write  <- the display device\n"));

  // A node the user may only read: what udev gives a disk without the rule.
  ASSERT_EQ(chmod((machine.RootDir() + "/dev/sg1").c_str(), 0444), 0);
  const Outcome closed = Zolt({"devices"}, "", dir);
  EXPECT_EQ(closed.status, 1);
  EXPECT_THAT(closed.out, HasSubstr("/dev/sg1   OVRA     Pelnavio Display usb 001/002  no access (Permission denied)"));
  EXPECT_THAT(closed.out, HasSubstr("sudo udevadm control --reload-rules"));
  EXPECT_THAT(closed.out, ::testing::Not(HasSubstr("disk group")));
}

}  // namespace
