// zolt end to end on the real Linux host, against the fake machine: the README's demo, command
// by command, once on an emulated image and once on the display device behind /dev/sg0 (and,
// for the USB route, behind its usbfs node), with the same files, output and trace lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fake_machine.h"
#include "image_file.h"
#include "process.h"
#include "scratch_dir.h"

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
Outcome Zolt(const std::vector<std::string> &args, const std::string &route, const fs::path &dir,
             const std::map<std::string, std::string> &extra_env = {}) {
  std::vector<std::string> argv = {ZoltBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  zolt_test::RunOptions options;
  options.cwd = dir.string();
  options.env["ZOLT_IMAGE"] = std::nullopt;
  // Where the real device's commits wait until it holds them: a directory of this test's.
  options.env["XDG_STATE_HOME"] = (dir / "state").string();
  options.env["ZOLTAPI_TRANSPORT"] = route.empty() ? std::nullopt : std::optional<std::string>(route);
  for (const auto &[name, value] : extra_env) options.env[name] = value;
  return zolt_test::Run(argv, options);
}

// What differs between the image and the device by design: the device's name in messages, the
// addresses of the library's memory blocks, the layout details `info` can read only from an
// image (the real device tells them to the library alone), and the real device's guard around
// each commit (its units kept before, read back after).
std::string Normalized(std::string text, const std::string &image) {
  text = std::regex_replace(text, std::regex("\n>>>'ZOLT1_(GetUnitStates|ReadUnit|VerifyUpdate)'>>>\n"), "");
  text = std::regex_replace(text, std::regex("Units verified = [0-9]+, differing = 0\n"), "");
  text = std::regex_replace(text, std::regex("0x[0-9A-F]{8}"), "0x########");
  text = std::regex_replace(text, std::regex("(\\n|^)(flash|clusters|file table) [^\\n]*"), "$1$2 ...");
  for (std::size_t at; (at = text.find("image " + image)) != std::string::npos;)
    text.replace(at, 6 + image.size(), "the USB display device");
  return text;
}

// The trace of the pass-through transport as the bulk transport writes it: the device is found
// by opening the bridge, and the pass-through's own success lines are not written.
std::string AsBulkTrace(std::string text) {
  text = std::regex_replace(text, std::regex("device_name is \\\\\\\\\\.\\\\PhysicalDrive0 -> Got!\\n"),
                            "USB_Open OK.\n");
  return std::regex_replace(
      text,
      std::regex("(ZOLT1_Inquiry success\\.|>>>'ZOLT1_EraseUnit\\[[0-9]+\\]'>>>|'ZOLT1_EraseUnit\\[[0-9]+\\]' "
                 "Success!|'ZOLT1_SetRTC' Success\\.)\\n"),
      "");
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
  void SetUp() override {}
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
  EXPECT_THAT(open.out,
              HasSubstr("/dev/sg1   OVRA     Pelnavio Display usb 001/002  read-write  <- the display device\n"));

  // A node the user may only read: what udev gives a disk without the rule.
  ASSERT_EQ(chmod((machine.RootDir() + "/dev/sg1").c_str(), 0444), 0);
  const Outcome closed = Zolt({"devices"}, "", dir);
  EXPECT_EQ(closed.status, 1);
  EXPECT_THAT(closed.out, HasSubstr("/dev/sg1   OVRA     Pelnavio Display usb 001/002  no access (Permission denied)"));
  EXPECT_THAT(closed.out, HasSubstr("sudo udevadm control --reload-rules"));
  EXPECT_THAT(closed.out, ::testing::Not(HasSubstr("disk group")));
}

// The display behind /dev/sg0 holding a.bin, with b.bin beside it to add: what the device
// holds before and after a sound `zolt add b.bin`, and how many SG_IOs that run takes.
class DeviceWithOneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    firmware->SetIdentity("OVRA", "Pelnavio Display");
    WriteFile(dir / "a.bin", 3000, 1);
    WriteFile(dir / "b.bin", 40000, 2);
    ASSERT_EQ(Zolt({"add", "a.bin"}, "", dir).status, 0);
    old_flash = firmware->flash;
    old_erased = firmware->erased;
  }
  // A sound run of `zolt add b.bin`: its SG_IOs and the flash it leaves.
  void AddOnce() {
    const unsigned before = node.calls;
    ASSERT_EQ(Zolt({"add", "b.bin"}, "", dir).status, 0);
    calls = node.calls - before;
    new_flash = firmware->flash;
    ASSERT_GT(calls, 8u);
  }
  void PutOldFlashBack() {
    firmware->flash = old_flash;
    firmware->erased = old_erased;
  }
  // A commit waits in the state directory for `zolt resume`.
  bool CommitKept() const { return fs::exists(dir / "state" / "zolt") && !fs::is_empty(dir / "state" / "zolt"); }

  const zolt_test::ScratchDir scratch{"zolt_device"};
  const fs::path dir = scratch.path();
  std::shared_ptr<emu::Firmware> firmware = std::make_shared<emu::Firmware>(emu::Geometry{});
  fake::Machine machine;
  fake::SgNode &node = machine.AddDevice(0, firmware);
  std::vector<std::uint8_t> old_flash, new_flash;
  std::vector<bool> old_erased;
  unsigned calls = 0;
};
class ZoltOnFaultyDevice : public DeviceWithOneFile {};
class ZoltOnGoneDevice : public DeviceWithOneFile {};

// The device refusing a command (check condition 5/24) or receiving only part of a write, at
// every SG_IO of `zolt add` in turn: every run exits 0 with the device holding exactly what a
// sound run leaves, or fails with the device holding exactly what it held before; and a run
// that succeeds leaves no kept commit behind.
TEST_F(ZoltOnFaultyDevice, EveryRunEndsWithTheNewFilesOrTheOld) {
  AddOnce();

  const fake::SgFault faults[] = {{fake::SgFault::kCheck, 0x24}, {fake::SgFault::kShort, 1000}};
  unsigned runs = 0, as_new = 0, as_old = 0;
  for (const fake::SgFault &fault : faults) {
    for (unsigned nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE((fault.kind == fake::SgFault::kCheck ? "check condition at SG_IO " : "short data at SG_IO ") +
                   std::to_string(nth));
      PutOldFlashBack();
      node.Fail(nth, fault);
      const Outcome run = Zolt({"add", "b.bin"}, "", dir);
      ++runs;
      if (run.status == 0) {
        EXPECT_EQ(firmware->flash, new_flash) << run.err;
        as_new += firmware->flash == new_flash;
      } else {
        EXPECT_EQ(firmware->flash, old_flash) << run.err;
        as_old += firmware->flash == old_flash;
      }
      EXPECT_FALSE(CommitKept()) << run.err;
    }
  }
  EXPECT_EQ(as_new + as_old, runs);
  // Nothing was left to finish.
  const Outcome resume = Zolt({"resume"}, "", dir);
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(resume.out, "nothing to resume: no unfinished commit is kept for this device\n");
  std::printf(
      "[ sweep    ] zolt add on a SCSI generic node that answers CHECK CONDITION (5/24) or moves only "
      "1000 bytes of the data at each of the %u SG_IOs of the run: %u runs, exit 0 with the new files %u, failed with "
      "the old "
      "files %u, lost %u\n",
      calls, runs, as_new, as_old, runs - as_new - as_old);
}

// The device gone for good at every SG_IO of `zolt add` in turn (each later SG_IO failing with
// ENODEV until the run has given up its wait), then back for a `zolt resume` in a later run:
// the device ends with exactly the new files, or, when it went before anything was written,
// with exactly the old ones and nothing kept.
TEST_F(ZoltOnGoneDevice, ResumeInALaterRunFinishesEveryCommit) {
  AddOnce();

  // A wait of one second: the run gives up as it would after its 120 s.
  const std::map<std::string, std::string> short_wait = {{"ZOLT_DEVICE_WAIT", "1"}};
  unsigned gave_up = 0, kept_runs = 0, resumed = 0, untouched = 0;
  for (unsigned nth = 1; nth <= calls; ++nth) {
    SCOPED_TRACE("gone from SG_IO " + std::to_string(nth));
    PutOldFlashBack();
    node.Fail(nth, {fake::SgFault::kErrno, ENODEV, true});
    const Outcome run = Zolt({"add", "b.bin"}, "", dir, short_wait);
    node.Heal();
    EXPECT_NE(run.status, 0) << run.out;
    const bool kept = CommitKept();
    if (run.err.find("did not come back within 1 s") != std::string::npos) ++gave_up;
    kept_runs += kept;
    if (kept) {
      EXPECT_THAT(run.err, HasSubstr("did not come back within 1 s")) << run.err;
      EXPECT_THAT(run.err, HasSubstr("zolt resume finishes it once the device is back")) << run.err;
    }
    const Outcome resume = Zolt({"resume"}, "", dir);
    EXPECT_EQ(resume.status, 0) << resume.err;
    if (kept) {
      EXPECT_THAT(resume.out, HasSubstr("finished the commit kept in")) << resume.out << resume.err;
      EXPECT_EQ(firmware->flash, new_flash) << run.err << resume.out;
      resumed += firmware->flash == new_flash;
    } else {
      EXPECT_EQ(resume.out, "nothing to resume: no unfinished commit is kept for this device\n") << run.err;
      EXPECT_EQ(firmware->flash, old_flash) << run.err;
      untouched += firmware->flash == old_flash;
    }
    EXPECT_FALSE(CommitKept()) << resume.err;
  }
  EXPECT_EQ(resumed + untouched, calls);
  EXPECT_GT(resumed, 0u);
  EXPECT_GT(gave_up, 0u);
  std::printf(
      "[ sweep    ] zolt add on a SCSI generic node that fails every SG_IO with ENODEV from each of the %u SG_IOs "
      "of the run on (the device gone for good): every run failed; the wait ran out %u times, the commit kept %u; "
      "zolt resume in a later run with the device back: the new files exactly %u, the old files with nothing to "
      "finish (gone before anything was written) %u, lost %u\n",
      calls, gave_up, kept_runs, resumed, untouched, calls - resumed - untouched);
}

// A commit the device does not take (every write stores other bytes, so the read-back never
// agrees) fails and is kept; once the device behaves, resume finishes it: a dry run first says
// what it would write and writes nothing, --json reports the finished commit, -q says nothing.
TEST_F(ZoltOnFaultyDevice, ResumeFinishesAKeptCommit) {
  using Json = nlohmann::json;
  WriteFile(dir / "c.bin", 20000, 3);
  const fs::path kept_dir = dir / "state" / "zolt";
  const auto kept = [&] {
    std::vector<std::string> paths;
    if (fs::exists(kept_dir))
      for (const auto &entry : fs::directory_iterator(kept_dir)) paths.push_back(entry.path().string());
    return paths;
  };
  const auto breaks_off = [&](const char *file) {
    firmware->Misbehave(emu::Firmware::Fault::kStoreOther, wire::kOpWrite, 1, -1, true);
    const Outcome add = Zolt({"add", file}, "", dir);
    firmware->Misbehave(emu::Firmware::Fault::kNone, wire::kOpWrite, 1);
    EXPECT_EQ(add.status, 1) << add.err;
    EXPECT_THAT(add.err, HasSubstr("zolt resume finishes it once the device is back"));
  };

  breaks_off("b.bin");
  const std::vector<std::string> paths = kept();
  ASSERT_EQ(paths.size(), 1u);
  const std::vector<std::uint8_t> broken = firmware->flash;

  const Outcome dry = Zolt({"resume", "--dry-run", "--json"}, "", dir);
  EXPECT_EQ(dry.status, 0) << dry.err;
  const Json would = Json::parse(dry.out, nullptr, false);
  ASSERT_TRUE(would.is_object()) << dry.out;
  EXPECT_EQ(would, (Json{{"dry_run", true}, {"resumed", false}, {"kept", paths[0]}, {"units", would["units"]}}));
  EXPECT_GE(would["units"].get<int>(), 2) << "the table unit and the new file's";
  EXPECT_EQ(firmware->flash, broken) << "a dry run wrote";
  EXPECT_EQ(kept(), paths);

  const Outcome resumed = Zolt({"resume", "--json"}, "", dir);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  const Json done = Json::parse(resumed.out, nullptr, false);
  ASSERT_TRUE(done.is_object()) << resumed.out;
  EXPECT_EQ(done["resumed"], true);
  EXPECT_EQ(done["kept"], paths[0]);
  EXPECT_EQ(done["units"], would["units"]);
  EXPECT_EQ(done["files"], 2);
  EXPECT_EQ(done["units_written"], would["units"]) << "every kept unit, once";
  EXPECT_TRUE(done["units_exact"].is_boolean()) << resumed.out;
  EXPECT_EQ(done.size(), 6u) << resumed.out;
  EXPECT_TRUE(kept().empty());

  breaks_off("c.bin");
  ASSERT_EQ(kept().size(), 1u);
  const Outcome quiet = Zolt({"-q", "resume"}, "", dir);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(kept().empty());

  // The device holds the three files as they were sent, and nothing waits any more.
  const Outcome listed = Zolt({"ls", "--json"}, "", dir);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json files = Json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(files.is_array()) << listed.out;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1]["size"], 40000);
  EXPECT_EQ(files[2]["size"], 20000);
  ASSERT_EQ(Zolt({"get", "2", "-o", "got.bin"}, "", dir).status, 0);
  EXPECT_EQ(ReadFile(dir / "got.bin"), ReadFile(dir / "c.bin"));
  const Outcome again = Zolt({"resume"}, "", dir);
  EXPECT_EQ(again.out, "nothing to resume: no unfinished commit is kept for this device\n");
  EXPECT_TRUE(firmware->violations.empty());
}

}  // namespace
