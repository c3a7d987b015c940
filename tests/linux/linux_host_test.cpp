// The library on the real Linux host, against SCSI generic nodes that umockdev fakes and the
// project's firmware answers: discovery among other nodes, every vendor command byte for byte
// against the same calls on the emulated host, and the kernel's failures as the library reports
// them. Runs under umockdev-wrapper, as an ordinary user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <regex>
#include <vector>

#include "api/entry.h"
#include "fake_machine.h"
#include "fixture.h"
#include "frame/state.h"
#include "host.h"
#include "linux/devices.h"
#include "linux/linux_host.h"
#include "zoltapi.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<emu::Firmware> Display() {
  auto firmware = std::make_shared<emu::Firmware>(zolt_test::kSmall);
  firmware->SetIdentity("OVRA", "Pelnavio Panel");
  return firmware;
}

using Bytes = std::vector<std::uint8_t>;

// One conversation with the device: the exports a host application uses, edits and a commit.
void Session() {
  ASSERT_EQ(ZOLT1_Detect(), 1);
  std::vector<std::uint8_t> file(1300);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(ZOLT1_AddFile(0, file.data(), static_cast<uint32_t>(file.size())), 1);
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  EXPECT_EQ(written, dirty);
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(ZOLT1_ReadFile(0, &block, &size), 1);
  EXPECT_EQ(Bytes(block, block + size), file);
  ZOLT1_FreeBuffer(block);
  EXPECT_EQ(ZOLT1_GetProtNum(), 0x0102);
  EXPECT_EQ(ZOLT1_SetRTC(0x07E90C17, 0x0312345A), 1);
}

// Trace lines with the one thing that differs between two runs, the addresses of memory blocks
// ("SimDevice(0x...)", "Free(0x...)"), taken out.
std::vector<std::string> WithoutAddresses(std::vector<std::string> lines) {
  static const std::regex address("0x[0-9A-F]{8}");
  for (std::string &line : lines) line = std::regex_replace(line, address, "0x########");
  return lines;
}

class LinuxHost : public ::testing::Test {
 protected:
  fake::Machine machine;
  std::vector<std::string> lines;

  void Load(const seam::Host &host) {
    seam::Use(host);
    linuxhost::SetViewer([this](const std::string &line) { lines.push_back(line); });
    emu::Window &viewer = emu::Host::Get().AddViewer();
    viewer.on_message = [this](const emu::Window::Message &m) { lines.push_back(m.Text()); };
    zolt::g_state = zolt::LibraryState{};
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  }
  void SetUp() override { emu::Host::Get().Reset(); }
  void TearDown() override {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    linuxhost::SetViewer({});
    emu::Host::Get().Reset();
    seam::Use(seam::Emulated());
  }
  bool Traced(const std::string &line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

TEST_F(LinuxHost, DiscoveryPassesOverOtherNodesSendingThemOnlyTheStandardInquiry) {
  fake::SgNode &disk = machine.AddDisk(0, "ATA", "Samsung SSD 870");
  fake::SgNode &reader = machine.AddDisk(2, "Generic", "SD/MMC");
  fake::SgNode &device = machine.AddDevice(3, Display());
  Load(linuxhost::Real());

  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  EXPECT_TRUE(Traced("device_name is \\\\.\\PhysicalDrive0 -> Got!"));
  EXPECT_TRUE(Traced("device_name is \\\\.\\PhysicalDrive1 -> Failed!"));  // no /dev/sg1
  EXPECT_TRUE(Traced("device_name is \\\\.\\PhysicalDrive3 -> Got!"));
  EXPECT_FALSE(Traced("device_name is \\\\.\\PhysicalDrive4 -> Failed!"));  // the walk stops at the device
  const Bytes inquiry = {0x12, 0, 0, 0, 36, 0};
  EXPECT_THAT(disk.Cdbs(), ElementsAre(inquiry));
  EXPECT_THAT(reader.Cdbs(), ElementsAre(inquiry));
  EXPECT_THAT(device.Cdbs(), ElementsAre(inquiry));
  // No SG_IO without a timeout, and the standard INQUIRY reads from the device.
  EXPECT_EQ(device.timeouts_ms.at(0), 10000u);
  EXPECT_EQ(device.directions.at(0), SG_DXFER_FROM_DEV);
}

TEST_F(LinuxHost, ANodeThisUserMayOnlyReadIsPassedOverUnopened) {
  // udev's default for a disk without the rule: no write access for the user.
  fake::SgNode &device = machine.AddDevice(0, Display());
  ASSERT_EQ(chmod((machine.RootDir() + "/dev/sg0").c_str(), 0444), 0);
  Load(linuxhost::Real());
  EXPECT_EQ(
      win::CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), 5u);
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  EXPECT_TRUE(Traced("device_name is \\\\.\\PhysicalDrive0 -> Failed!"));
  EXPECT_TRUE(device.Cdbs().empty());
}

TEST_F(LinuxHost, EveryCommandIsTheOneTheEmulatedHostCarriesByteForByte) {
  // The same session twice: on the emulated host (the library's Windows behaviour, modelled) and
  // through SG_IO. Command blocks, directions, lengths, trace lines and the flash must agree.
  auto emulated = Display();
  emu::Host::Get().physical[0] = emu::Drive::Device(emulated);
  Load(seam::Emulated());
  Session();
  const std::vector<std::string> emulated_lines = lines;
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  std::vector<Bytes> emulated_cdbs;
  for (const emu::IoctlRecord &r : emu::Host::Get().ioctls) {
    win::SCSI_PASS_THROUGH spt;
    std::memcpy(&spt, r.header, sizeof spt);
    emulated_cdbs.emplace_back(spt.Cdb, spt.Cdb + spt.CdbLength);
  }
  emu::Host::Get().Reset();
  lines.clear();

  auto real = Display();
  fake::SgNode &device = machine.AddDevice(0, real);
  Load(linuxhost::Real());
  Session();

  EXPECT_EQ(device.Cdbs(), emulated_cdbs);
  EXPECT_EQ(WithoutAddresses(lines), WithoutAddresses(emulated_lines));
  EXPECT_EQ(real->flash, emulated->flash);
  EXPECT_EQ(real->clock, emulated->clock);
  EXPECT_TRUE(real->violations.empty());
  std::vector<int> opcodes;
  for (const auto &record : real->log)
    if (record.kind == emu::CommandRecord::kVendor) opcodes.push_back(record.opcode);
  for (int opcode : {0, 1, 2, 3, 4}) EXPECT_THAT(opcodes, Contains(opcode)) << "vendor opcode " << opcode;
}

// The kernel's failures as ZOLT1_Detect reports them: discovery's INQUIRY (the device's first
// SG_IO) traces the Windows code and the system's text for it; the vendor inquiry (the second)
// counts the bytes delivered.
struct FailureCase {
  const char *name;
  unsigned nth;
  fake::SgFault fault;
  std::vector<std::string> expected;  // lines that must appear
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

class LinuxHostFailures : public LinuxHost, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LinuxHostFailures, ReachTheTraceAsWindowsReportsThem) {
  fake::SgNode &device = machine.AddDevice(0, Display());
  Load(linuxhost::Real());
  device.Fail(GetParam().nth, GetParam().fault);
  EXPECT_EQ(ZOLT1_Detect(), 0);
  for (const std::string &line : GetParam().expected)
    EXPECT_TRUE(Traced(line)) << line << "\n" << ::testing::PrintToString(lines);
  EXPECT_EQ(zolt::g_state.MountedFlag, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, LinuxHostFailures,
    ::testing::Values(
        // What sg answers a node opened read-only, or a filtered opcode.
        FailureCase{
            "eperm", 1, {fake::SgFault::kErrno, EPERM}, {"device_inquiry failed. Error=5\n", "Access is denied.\r\n"}},
        FailureCase{"enodev",
                    1,
                    {fake::SgFault::kErrno, ENODEV, true},
                    {"device_inquiry failed. Error=1167\n", "The device is not connected.\r\n"}},
        FailureCase{"did_no_connect",
                    1,
                    {fake::SgFault::kHostStatus, 0x01, true},
                    {"device_inquiry failed. Error=1167\n", "The device is not connected.\r\n"}},
        FailureCase{"did_time_out",
                    1,
                    {fake::SgFault::kHostStatus, 0x03},
                    {"device_inquiry failed. Error=121\n", "The semaphore timeout period has expired.\r\n"}},
        FailureCase{"driver_timeout",
                    1,
                    {fake::SgFault::kDriverStatus, 0x06},
                    {"device_inquiry failed. Error=121\n", "The semaphore timeout period has expired.\r\n"}},
        FailureCase{"did_error",
                    1,
                    {fake::SgFault::kHostStatus, 0x07},
                    {"device_inquiry failed. Error=1117\n",
                     "The request could not be performed because of an I/O device error.\r\n"}},
        // resid: the driver delivered fewer bytes than asked; the library counts them.
        FailureCase{"short", 2, {fake::SgFault::kShort, 10}, {"ZOLT1_Inquiry failed. 10 of 24 bytes delivered."}},
        // A check condition is the device's answer, not a failed request: nothing was delivered.
        FailureCase{
            "check_condition", 2, {fake::SgFault::kCheck, 0}, {"ZOLT1_Inquiry failed. 0 of 24 bytes delivered."}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinuxHost, ACheckConditionKeepsTheSenseTheDeviceGave) {
  machine.AddDevice(0, Display());
  Load(linuxhost::Real());
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  // An opcode the firmware refuses, straight through the seam.
  std::vector<std::uint8_t> area(sizeof(win::SCSI_PASS_THROUGH) + 32 + 512, 0);
  win::SCSI_PASS_THROUGH spt{};
  spt.Length = sizeof spt;
  spt.CdbLength = 6;
  spt.SenseInfoLength = 32;
  spt.SenseInfoOffset = sizeof spt;
  spt.DataIn = SCSI_IOCTL_DATA_IN;
  spt.DataTransferLength = 512;
  spt.DataBufferOffset = sizeof spt + 32;
  spt.TimeOutValue = 5;
  spt.Cdb[0] = 0xC7;
  std::memcpy(area.data(), &spt, sizeof spt);
  win::DWORD returned = 0;
  ASSERT_EQ(win::DeviceIoControl(zolt::g_state.DeviceHandle, IOCTL_SCSI_PASS_THROUGH, area.data(),
                                 static_cast<win::DWORD>(area.size()), area.data(),
                                 static_cast<win::DWORD>(area.size()), &returned, nullptr),
            1);
  std::memcpy(&spt, area.data(), sizeof spt);
  EXPECT_EQ(spt.ScsiStatus, 0x02);
  EXPECT_EQ(spt.DataTransferLength, 0u);
  ASSERT_EQ(spt.SenseInfoLength, 18);
  EXPECT_EQ(area[sizeof spt] & 0x7F, 0x70);
  EXPECT_EQ(area[sizeof spt + 2] & 0x0F, 0x05);  // illegal request
}

TEST_F(LinuxHost, RequestsOutsideTheirAreaAreRefusedBeforeTheKernelSeesThem) {
  fake::SgNode &device = machine.AddDevice(0, Display());
  Load(linuxhost::Real());
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  const std::size_t before = device.Cdbs().size();
  struct Case {
    std::uint32_t data_offset, data_length, sense_offset;
    std::uint8_t sense_length, cdb_length;
  };
  const std::uint32_t size = 44 + 64;
  for (const Case &c : {Case{44, 65, 44, 0, 6}, Case{0xFFFFFFF0u, 32, 44, 0, 6}, Case{44, 16, 100, 18, 6},
                        Case{20, 16, 44, 0, 6}, Case{44, 16, 60, 18, 0}, Case{44, 16, 60, 18, 17}}) {
    std::vector<std::uint8_t> area(size, 0);
    win::SCSI_PASS_THROUGH spt{};
    spt.Length = sizeof spt;
    spt.CdbLength = c.cdb_length;
    spt.DataIn = SCSI_IOCTL_DATA_IN;
    spt.DataBufferOffset = c.data_offset;
    spt.DataTransferLength = c.data_length;
    spt.SenseInfoOffset = c.sense_offset;
    spt.SenseInfoLength = c.sense_length;
    spt.Cdb[0] = 0x12;
    std::memcpy(area.data(), &spt, sizeof spt);
    win::DWORD returned = 0;
    EXPECT_EQ(win::DeviceIoControl(zolt::g_state.DeviceHandle, IOCTL_SCSI_PASS_THROUGH, area.data(), size, area.data(),
                                   size, &returned, nullptr),
              0);
    EXPECT_EQ(win::GetLastError(), 87u);
  }
  EXPECT_EQ(device.Cdbs().size(), before);
}

TEST_F(LinuxHost, TheMachineHasNoVolumesAndTheSgNodeNoSectorsToRead) {
  fake::SgNode &device = machine.AddDevice(0, Display());
  Load(linuxhost::Real());
  char roots[8] = {'x', 'x'};
  EXPECT_EQ(win::GetLogicalDriveStringsA(sizeof roots, roots), 0u);
  EXPECT_EQ(roots[0], '\0');
  win::HANDLE handle = win::CreateFileA("\\\\.\\physicaldrive0", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  char sector[512];
  win::DWORD read = 7;
  EXPECT_EQ(win::ReadFile(handle, sector, 512, &read, nullptr), 0);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(win::CloseHandle(handle), 1);
  EXPECT_TRUE(device.Cdbs().empty());
  for (const char *path :
       {"\\\\.\\PhysicalDrive16", "\\\\.\\PhysicalDrive00", "\\\\.\\PhysicalDrive0/../sda", "\\\\.\\E:", "/dev/sg0"}) {
    EXPECT_EQ(win::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << path;
    EXPECT_EQ(win::GetLastError(), 2u) << path;
  }
}

// The USB route: the library shown Windows 98 loads libhxbridge.so, which reaches the device
// through usbfs. The bulk-only device behind the fake node is the emulated bridge's, so its
// record of every wrapper compares with the emulated host's byte for byte.
class LinuxHostUsb : public LinuxHost {
 protected:
  void SetUp() override {
    LinuxHost::SetUp();
    setenv(linuxhost::kTransportVariable, "usb", 1);
  }
  void TearDown() override {
    LinuxHost::TearDown();
    unsetenv(linuxhost::kTransportVariable);
  }
};

TEST_F(LinuxHostUsb, EveryWrapperIsTheOneTheEmulatedBridgeSeesByteForByte) {
  auto emulated = Display();
  emu::Host &host = emu::Host::Get();
  host.platform_id = 1;  // Windows 98
  host.major = 4;
  host.minor = 10;
  host.bridge.firmware = emulated;
  host.bridge_installed = true;
  Load(seam::Emulated());
  Session();
  const std::vector<std::string> emulated_lines = lines;
  const std::vector<emu::PipeRecord> emulated_pipes = host.bridge.pipes;
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  host.Reset();
  lines.clear();

  auto real = Display();
  machine.AddDisk(0, "ATA", "Samsung SSD 870");
  machine.AddDevice(1, real, true);
  Load(linuxhost::Real());
  Session();
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);  // closes the bridge
  zolt::g_state = zolt::LibraryState{};
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);  // for TearDown to unload

  const auto &pipes = machine.Usb().bridge.pipes;
  ASSERT_EQ(pipes.size(), emulated_pipes.size());
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    EXPECT_EQ(pipes[i].write, emulated_pipes[i].write) << i;
    EXPECT_EQ(pipes[i].pipe, emulated_pipes[i].pipe) << i;
    EXPECT_EQ(pipes[i].length, emulated_pipes[i].length) << i;
    EXPECT_EQ(pipes[i].bytes, emulated_pipes[i].bytes) << i;
    EXPECT_TRUE(pipes[i].ok) << i;
  }
  EXPECT_TRUE(machine.Usb().bridge.protocol_errors.empty());
  EXPECT_EQ(WithoutAddresses(std::vector<std::string>(lines.begin(), lines.begin() + emulated_lines.size())),
            WithoutAddresses(emulated_lines));
  EXPECT_EQ(real->flash, emulated->flash);
  EXPECT_EQ(real->clock, emulated->clock);
  // usb-storage gives the interface up while the bridge holds it, and gets it back after; not
  // between the library's close and open around each discovery, where the kernel would take
  // longer to bring the disk back than the next open waits.
  const auto calls = machine.Usb().Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "detach 0");
  EXPECT_EQ(calls[1], "claim 0");
  EXPECT_EQ(calls[calls.size() - 2], "release 0");
  EXPECT_EQ(calls.back(), "attach 0");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "detach 0"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "attach 0"), 1);
  EXPECT_GT(std::count(calls.begin(), calls.end(), "claim 0"), 1);
  for (const auto &call : calls) EXPECT_THAT(call, ::testing::Not(HasSubstr("unknown"))) << call;
}

TEST_F(LinuxHostUsb, AStalledStatusPhaseIsClearedAndTheWrapperReadAgain) {
  auto real = Display();
  machine.AddDevice(0, real, true);
  Load(linuxhost::Real());
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  // The vendor inquiry: wrapper out, 24 bytes in, status in. The status read stalls once.
  machine.Usb().Stall(3);
  EXPECT_EQ(ZOLT1_Inquiry(), 1);
  const auto calls = machine.Usb().Calls();
  EXPECT_THAT(calls, Contains("clear_halt 0x82"));
  EXPECT_THAT(calls, ::testing::Not(Contains("control 0x21 0xff")));
  EXPECT_TRUE(machine.Usb().bridge.protocol_errors.empty());
}

TEST_F(LinuxHostUsb, AStalledCommandIsClearedAndTheDeviceResetForTheNext) {
  auto real = Display();
  machine.AddDevice(0, real, true);
  Load(linuxhost::Real());
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  machine.Usb().Stall(1);  // the wrapper itself
  EXPECT_EQ(ZOLT1_Inquiry(), 0);
  EXPECT_TRUE(Traced("ZOLT1_Inquiry - USB_Pipe_Out() Fail!"));
  const auto calls = machine.Usb().Calls();
  EXPECT_THAT(calls, Contains("clear_halt 0x07"));
  EXPECT_THAT(calls, Contains("control 0x21 0xff"));
  // Reset recovery leaves the device ready: the next command goes through.
  EXPECT_EQ(ZOLT1_Inquiry(), 1);
}

TEST_F(LinuxHostUsb, NoDeviceOnUsbIsNoDevice) {
  machine.AddDisk(0, "ATA", "Samsung SSD 870");
  machine.AddDevice(1, Display());  // on SCSI, not on USB: the bridge has nothing to open
  Load(linuxhost::Real());
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  EXPECT_TRUE(Traced("ZOLT1_GetDevice - USB_Open() Failed."));
}

// A table filled by member name compiles with a call left out, and the host then fails only
// when the library first makes that call. Every member is a pointer, so the table is a row of
// pointers, and none may be null.
TEST(SeamHosts, EveryHostFillsEveryMemberOfTheTable) {
  static_assert(sizeof(seam::Host) % sizeof(void *) == 0 && alignof(seam::Host) == alignof(void *));
  for (const seam::Host *host : {&seam::Emulated(), &linuxhost::Real()}) {
    std::uintptr_t members[sizeof(seam::Host) / sizeof(void *)];
    std::memcpy(members, host, sizeof members);
    for (std::size_t i = 0; i < std::size(members); ++i)
      EXPECT_NE(members[i], 0u) << (host->name ? host->name : "(unnamed)") << ": member " << i << " is not set";
  }
}

TEST_F(LinuxHost, UdevDescribesTheNodesForTheUser) {
  machine.AddDisk(0, "ATA", "Samsung SSD 870");
  machine.AddDevice(1, Display(), true);
  const auto nodes = linuxhost::ListSgNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].path, "/dev/sg0");
  EXPECT_EQ(nodes[0].vendor, "ATA");
  EXPECT_EQ(nodes[0].model, "Samsung SSD 870");
  EXPECT_FALSE(nodes[0].LooksLikeDevice());
  EXPECT_FALSE(nodes[0].usb.has_value());
  EXPECT_EQ(nodes[1].vendor, "OVRA");
  EXPECT_EQ(nodes[1].model, "Pelnavio Panel");
  EXPECT_TRUE(nodes[1].LooksLikeDevice());
  ASSERT_TRUE(nodes[1].usb.has_value());
  EXPECT_EQ(nodes[1].usb->bus, 1);
  EXPECT_EQ(nodes[1].usb->address, 2);
  EXPECT_EQ(nodes[1].usb->interface, 0);
}

}  // namespace

// A device that refuses a command of a commit (check condition, illegal request / invalid field
// in the command block) or receives only part of a write, at every SG_IO of the commit in turn:
// ZOLT1_Update answers as it always has, and what an application does with the read-back (send
// the units that differ again, a few rounds, and the whole commit again when ZOLT1_Update itself
// failed) leaves the flash exactly as a sound commit does.
TEST_F(LinuxHost, EveryRefusedOrCutWriteOfACommitIsFoundByTheReadBack) {
  const Bytes first(3000, 0x31), second(5000, 0x52);
  auto sound = Display();
  fake::SgNode &node = machine.AddDevice(0, sound);
  Load(linuxhost::Real());
  ASSERT_EQ(ZOLT1_Detect(), 1);
  ASSERT_EQ(ZOLT1_AddFile(0, first.data(), static_cast<uint32_t>(first.size())), 1);
  std::uint8_t written = 0, dirty = 0;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  const Bytes old_flash = sound->flash;
  const std::vector<bool> old_erased = sound->erased;

  auto edit_second = [&] {
    ASSERT_EQ(ZOLT1_Detect(), 1);
    ASSERT_EQ(ZOLT1_AddFile(0, second.data(), static_cast<uint32_t>(second.size())), 1);
  };
  edit_second();
  const unsigned before = node.calls;
  ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
  const Bytes new_flash = sound->flash;
  // The commit's SG_IOs, from discovery's INQUIRY to the table unit's write.
  const unsigned commands = node.calls - before;
  ASSERT_GE(commands, 6u);

  const fake::SgFault faults[] = {{fake::SgFault::kCheck, 0x24}, {fake::SgFault::kShort, 700}};
  int runs = 0, rewritten = 0, failed = 0, lost = 0;
  for (const fake::SgFault &fault : faults) {
    for (unsigned nth = 1; nth <= commands; ++nth) {
      SCOPED_TRACE((fault.kind == fake::SgFault::kCheck ? "check condition at SG_IO " : "short data at SG_IO ") +
                   std::to_string(nth));
      sound->flash = old_flash;
      sound->erased = old_erased;
      edit_second();
      node.Fail(nth, fault);
      // A commit that failed outright (its discovery, or a transfer) still has every change in
      // the image: once more.
      if (ZOLT1_Update(&written, &dirty) == 0) {
        ++failed;
        ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
      }
      std::uint16_t units[8], count = 0;
      int rounds = 0;
      while (ZOLT1_VerifyUpdate(units, 8, &count) == 0 && rounds < 3) {
        ASSERT_EQ(ZOLT1_MarkUnits(units, count), 1);
        ASSERT_EQ(ZOLT1_Update(&written, &dirty), 1);
        ++rounds;
      }
      EXPECT_LT(rounds, 3);
      EXPECT_EQ(sound->flash, new_flash);
      lost += sound->flash != new_flash;
      ++runs;
      rewritten += rounds != 0;
    }
  }
  // Most faults spoil a unit that only the read-back finds.
  EXPECT_EQ(runs, static_cast<int>(2 * commands));
  EXPECT_GT(rewritten, static_cast<int>(commands) / 2);
  std::printf(
      "[ sweep    ] the library on a SCSI generic node that answers CHECK CONDITION (5/24) or moves only 700 "
      "bytes of the data at each of the %u SG_IOs of a commit: %d commits, made good by the read-back %d, "
      "failed outright and sent again %d, the flash as a sound commit leaves it %d\n",
      commands, runs, rewritten, failed, runs - lost);
}
