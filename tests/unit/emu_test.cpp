// The emulated host's own behaviour where a library test cannot look: how strictly the bulk
// device judges wrappers, how the flash reacts to a program without erase and to a power cut,
// image files, and the host calls whose edge cases the library never provokes on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge.h"
#include "firmware.h"
#include "host.h"
#include "image_file.h"
#include "vendor_command.h"
#include "win/win.h"

namespace {

using emu::Bridge;
using emu::Firmware;
using emu::Geometry;
using zolt_test::Vendor;

// Four units of 1 KB give flash offsets 0 to 4095. Unit n starts at n * 1024, so units 0 to 3
// exist and 4 is the first that does not; the refused cases below depend on that boundary.
Geometry SmallGeometry() {
  Geometry g;
  g.UnitSizeKB = 1;
  g.UnitCount = 4;
  g.ClusterCount = 8;
  return g;
}

// Has to match UnitSizeKB above. The tests use it both as a transfer length and to turn a unit
// number into a flash offset.
constexpr std::uint32_t kUnit = 1024;

// The size of data is the length offered to the firmware, so a caller sizes the vector before a
// read. A null data sends a null pointer with length 0, for commands that carry none. The moved
// count is dropped; tests that need it call Execute themselves.
bool Exec(Firmware &fw, const std::vector<std::uint8_t> &cdb, bool in, std::vector<std::uint8_t> *data) {
  std::uint32_t moved = 0;
  return fw.Execute(cdb.data(), cdb.size(), in, data ? data->data() : nullptr,
                    data ? static_cast<std::uint32_t>(data->size()) : 0, &moved);
}

// ---------------------------------------------------------------------------------------------
// Firmware

TEST(Firmware, ProgramWithoutEraseIsRecordedAndCorruptsLikeFlash) {
  Firmware fw(SmallGeometry());
  std::vector<std::uint8_t> first(kUnit, 0xF0), second(kUnit, 0x3C);

  // The first argument of Vendor selects the command: 0 is the inquiry, 1 erases, 2 reads, 3
  // programs and 4 sets the clock. For 1 to 3 the unit and the byte count follow.
  ASSERT_TRUE(Exec(fw, Vendor(3, 1, kUnit), false, &first));  // unit 1 starts erased
  EXPECT_TRUE(fw.violations.empty());
  EXPECT_FALSE(fw.erased[1]);

  ASSERT_TRUE(Exec(fw, Vendor(3, 1, kUnit), false, &second));  // again, without an erase
  ASSERT_EQ(fw.violations.size(), 1u);
  EXPECT_EQ(fw.violations[0].unit, 1);
  // The index counts from zero over the commands this firmware received: the first program was 0,
  // this one is 1.
  EXPECT_EQ(fw.violations[0].command_index, 1u);
  // Programming can only clear bits, so the old and new bytes are ANDed: 0xF0 & 0x3C leaves 0x30,
  // which is neither of the two patterns.
  EXPECT_EQ(fw.flash[kUnit], 0xF0 & 0x3C);

  ASSERT_TRUE(Exec(fw, Vendor(1, 1, kUnit), false, nullptr));
  EXPECT_TRUE(fw.erased[1]);
  EXPECT_EQ(fw.flash[kUnit], 0xFF);
  ASSERT_TRUE(Exec(fw, Vendor(3, 1, kUnit), false, &second));
  // Still the one entry from before: a program after an erase adds none, and an erase does not
  // wipe the record.
  EXPECT_EQ(fw.violations.size(), 1u);
  EXPECT_EQ(fw.flash[kUnit], 0x3C);
  EXPECT_EQ(fw.flash[0], 0xFF) << "unit 0 was never touched";
}

// One command that the firmware has to turn down. The name becomes part of the generated test's
// name, so it must be unique and hold only letters, digits or underscores.
struct RefusedCommand {
  const char *name;
  std::vector<std::uint8_t> cdb;
  bool in;
  // Bytes the host offers, kept apart from the length inside cdb so that a case can make the two
  // disagree, such as 1023 offered for a read of 1024.
  std::uint32_t length;
};

// Each row breaks one rule and keeps the rest valid. The erase of two units from unit 3, for
// instance, starts on a real unit but would end at 5 * 1024, past the 4096 bytes of flash.
std::vector<RefusedCommand> RefusedCommands() {
  std::vector<std::uint8_t> bad_signature = Vendor(0);
  // Direction and length stay right for an inquiry in this row, so only the altered signature byte
  // can cause the refusal.
  bad_signature[2] = 'X';
  return {
      {"EraseOfAPartialUnit", Vendor(1, 0, 512), false, 0},
      {"EraseOfNoBytes", Vendor(1, 0, 0), false, 0},
      {"ErasePastTheLastUnit", Vendor(1, 3, 2 * kUnit), false, 0},
      {"EraseOfAUnitThatDoesNotExist", Vendor(1, 4, kUnit), false, 0},
      {"ReadPastTheFlash", Vendor(2, 3, 2 * kUnit), true, 2 * kUnit},
      {"ReadOfferedTheWrongLength", Vendor(2, 0, kUnit), true, kUnit - 1},
      {"WriteOfferedAsDataIn", Vendor(3, 0, kUnit), true, kUnit},
      {"InquiryOfferedTooLittleRoom", Vendor(0), true, 23},
      {"UnknownOpcode", Vendor(5), false, 0},
      {"BadSignature", bad_signature, true, 24},
  };
}

class FirmwareRefuses : public ::testing::TestWithParam<RefusedCommand> {};

TEST_P(FirmwareRefuses, CommandsOutsideItsFlashOrProtocol) {
  const RefusedCommand &c = GetParam();
  Firmware fw(SmallGeometry());
  std::vector<std::uint8_t> data(c.length, 0);
  // Starts at a value no case could move by chance, so the zero below shows that Execute wrote the
  // count even though it failed.
  std::uint32_t moved = 99;
  EXPECT_FALSE(fw.Execute(c.cdb.data(), c.cdb.size(), c.in, data.data(), c.length, &moved));
  EXPECT_EQ(moved, 0u);
  // Refused commands are logged too, with ok false, so the log counts attempts and not successes.
  ASSERT_EQ(fw.log.size(), 1u);
  EXPECT_FALSE(fw.log[0].ok);
  EXPECT_EQ(fw.sense[2], 0x05) << "illegal request";
  // Erasing a unit that is already erased would leave the flags below unchanged; this counter is
  // what shows that no erase ran.
  EXPECT_EQ(fw.flash_operations, 0u);
  EXPECT_TRUE(std::all_of(fw.erased.begin(), fw.erased.end(), [](bool e) { return e; }));
}

INSTANTIATE_TEST_SUITE_P(Commands, FirmwareRefuses, ::testing::ValuesIn(RefusedCommands()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Firmware, PowerCutCompletesTheOperationThenRefusesEverything) {
  Firmware fw(SmallGeometry());
  // Counts flash operations: the erase is the first, the program the second, and power goes once
  // the second is done.
  fw.power_cut_after = 2;
  std::vector<std::uint8_t> data(kUnit, 0x11);
  ASSERT_TRUE(Exec(fw, Vendor(1, 2, kUnit), false, nullptr));
  ASSERT_TRUE(fw.powered);
  ASSERT_TRUE(Exec(fw, Vendor(3, 2, kUnit), false, &data));  // the second operation completes
  EXPECT_FALSE(fw.powered);
  EXPECT_EQ(fw.flash[2 * kUnit], 0x11);

  std::vector<std::uint8_t> inquiry(24);
  EXPECT_FALSE(Exec(fw, Vendor(0), true, &inquiry));
  EXPECT_FALSE(Exec(fw, Vendor(1, 0, kUnit), false, nullptr));
  // The eight clock bytes travel in two words, high byte first: 0x14090315 stands for 14 09 03 15.
  // Without power they must not be stored.
  EXPECT_FALSE(Exec(fw, Vendor(4, 0x14090315, 0x0E050006), false, nullptr));
  EXPECT_EQ(fw.flash_operations, 2u);
  EXPECT_EQ(fw.flash[0], 0xFF) << "the erase after the cut never happened";
  EXPECT_EQ(fw.clock, (std::array<std::uint8_t, 8>{})) << "nor the clock";
  // Two commands before the cut and three after it: a device without power still logs what it is
  // sent.
  ASSERT_EQ(fw.log.size(), 5u);
  EXPECT_FALSE(fw.log[4].ok);
}

TEST(Firmware, StandardInquiryHonoursTheAllocationLength) {
  Firmware fw(SmallGeometry());
  fw.SetIdentity("OVRAX", "Pelnavio");
  // Byte 4 is the allocation length, 20 here, while the buffer offers 36. The smaller number
  // limits the transfer.
  const std::vector<std::uint8_t> cdb = {0x12, 0, 0, 0, 20, 0};
  std::vector<std::uint8_t> data(36, 0xEE);
  std::uint32_t moved = 0;
  ASSERT_TRUE(fw.Execute(cdb.data(), cdb.size(), true, data.data(), 36, &moved));
  EXPECT_EQ(moved, 20u);
  // The additional length counts the bytes after byte 4 of the full answer, 36 - 5 = 31, and is
  // not reduced when the transfer is cut short.
  EXPECT_EQ(data[4], 31);
  // The vendor field is 8 bytes wide and padded with spaces. The product field starts at 16, so
  // only 4 of its bytes fit below the limit of 20.
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "OVRAX   ");
  EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 20), "Peln");
  EXPECT_EQ(data[20], 0xEE) << "nothing past the allocation length";
  EXPECT_EQ(fw.log[0].kind, emu::CommandRecord::kStandardInquiry);
}

// ---------------------------------------------------------------------------------------------
// Bulk-only bridge

class BridgeTest : public ::testing::Test {
 protected:
  // Every test gets its own firmware with erased flash and an open device. If the open fails, the
  // assertion keeps the test body from running.
  void SetUp() override {
    bridge.firmware = std::make_shared<Firmware>(SmallGeometry());
    ASSERT_EQ(bridge.OpenDevice(), 1);
  }

  // Builds the 31-byte command wrapper: signature, tag, data length, flags at 12, unit number left
  // 0 at 13, command length at 14, command block from 15. Exactly 16 bytes are copied from cdb and
  // 4 from tag, so neither may be shorter.
  static std::vector<std::uint8_t> Cbw(const std::vector<std::uint8_t> &cdb, std::uint32_t length, std::uint8_t flags,
                                       const char tag[4] = "OVRA") {
    std::vector<std::uint8_t> cbw(31, 0);
    std::memcpy(cbw.data(), "USBC", 4);
    std::memcpy(cbw.data() + 4, tag, 4);
    // The length is little-endian: 1024 is 0x400 and becomes 00 04 00 00.
    for (int i = 0; i < 4; ++i) cbw[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    cbw[12] = flags;
    cbw[14] = 16;
    std::memcpy(cbw.data() + 15, cdb.data(), 16);
    return cbw;
  }

  // Takes the bytes by value, so temporaries can be passed and a caller's vector stays as it was.
  // Only the call's result comes back; the transferred count is dropped.
  std::uint8_t Write(std::vector<std::uint8_t> bytes, std::uint8_t pipe = emu::kBulkOutPipe) {
    std::uint32_t count = 0;
    return bridge.BulkWrite(pipe, static_cast<std::uint32_t>(bytes.size()), bytes.data(), &count);
  }

  // Returns just the bytes delivered, or an empty vector when the call fails. A caller that must
  // tell a failure from an empty transfer passes ok.
  std::vector<std::uint8_t> Read(std::uint32_t length, std::uint8_t *ok = nullptr) {
    std::vector<std::uint8_t> bytes(length, 0);
    std::uint32_t count = 0;
    const std::uint8_t result = bridge.BulkRead(emu::kBulkInPipe, length, bytes.data(), &count);
    if (ok) *ok = result;
    bytes.resize(result ? count : 0);
    return bytes;
  }

  // Reads the little-endian residue at bytes 8 to 11, so check the size of csw first. The top byte
  // is cast before its shift, because 0x80 or more shifted by 24 would not fit in an int.
  static std::uint32_t Residue(const std::vector<std::uint8_t> &csw) {
    return csw[8] | csw[9] << 8 | csw[10] << 16 | static_cast<std::uint32_t>(csw[11]) << 24;
  }

  Bridge bridge;
};

TEST_F(BridgeTest, InquiryRoundTripEchoesTheTag) {
  // The tag belongs to the host; the device has to hand back the same four bytes in the status so
  // that the two can be matched.
  ASSERT_EQ(Write(Cbw(Vendor(0), 24, 0x80, "\x01\x02\x03\x04")), 1);
  EXPECT_EQ(Read(24).size(), 24u);
  const auto csw = Read(13);
  ASSERT_EQ(csw.size(), 13u);
  EXPECT_EQ(std::string(csw.begin(), csw.begin() + 4), "USBS");
  EXPECT_EQ(std::vector<std::uint8_t>(csw.begin() + 4, csw.begin() + 8), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(Residue(csw), 0u);
  EXPECT_EQ(csw[12], 0);
  EXPECT_TRUE(bridge.protocol_errors.empty());
  // One record for each call, in order: wrapper, data, status.
  ASSERT_EQ(bridge.pipes.size(), 3u);
  EXPECT_EQ(bridge.pipes[0].bytes.size(), 31u);
  EXPECT_EQ(bridge.pipes[2].bytes, csw);
}

// Each wrapper has one defect: in its form, or in a length or direction that does not suit the
// command it carries. The refusal has to come from the bridge, before the firmware sees anything.
TEST_F(BridgeTest, RejectsMalformedWrappersAndRecovers) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> cbw;
  };
  std::vector<std::uint8_t> bad_signature = Cbw(Vendor(0), 24, 0x80);
  bad_signature[3] = 'D';
  std::vector<std::uint8_t> too_short = Cbw(Vendor(0), 24, 0x80);
  too_short.pop_back();
  std::vector<std::uint8_t> no_cb = Cbw(Vendor(0), 24, 0x80);
  no_cb[14] = 0;
  std::vector<std::uint8_t> long_cb = Cbw(Vendor(0), 24, 0x80);
  // The command block field holds 16 bytes, so 1 to 16 are the lengths allowed; this case and the
  // one above sit just outside both ends.
  long_cb[14] = 17;
  const Case cases[] = {
      {"bad signature", bad_signature},
      {"30 bytes", too_short},
      {"command block length 0", no_cb},
      {"command block length 17", long_cb},
      {"inquiry announcing 23 bytes", Cbw(Vendor(0), 23, 0x80)},
      {"read flagged as data out", Cbw(Vendor(2, 0, kUnit), kUnit, 0x00)},
      {"write flagged as data in", Cbw(Vendor(3, 0, kUnit), kUnit, 0x80)},
      {"erase announcing data", Cbw(Vendor(1, 0, kUnit), kUnit, 0x80)},
  };
  for (const Case &c : cases) {
    // Clears the errors of the previous case, so each round expects exactly one. The firmware
    // stays attached, and its log is emptied separately because the previous round's valid inquiry
    // was logged there.
    bridge.Reset();
    bridge.firmware->log.clear();
    ASSERT_EQ(bridge.OpenDevice(), 1);
    EXPECT_EQ(Write(c.cbw), 0) << c.name;
    EXPECT_EQ(bridge.protocol_errors.size(), 1u) << c.name;
    EXPECT_TRUE(bridge.firmware->log.empty()) << c.name << ": nothing reached the firmware";
    // The next, valid, wrapper is taken as a command again.
    EXPECT_EQ(Write(Cbw(Vendor(0), 24, 0x80)), 1) << c.name;
    EXPECT_EQ(Read(24).size(), 24u) << c.name;
    EXPECT_EQ(Read(13).size(), 13u) << c.name;
    // The complete valid exchange added no error to the one from the bad wrapper.
    EXPECT_EQ(bridge.protocol_errors.size(), 1u) << c.name;
  }
}

// The bridge moves from command to data to status. First a status is read while it waits for a
// wrapper, then a wrapper arrives while it still owes 24 bytes; each counts as one error.
TEST_F(BridgeTest, CallsOutOfPhaseAreProtocolErrors) {
  EXPECT_TRUE(Read(13).empty()) << "a status read before any command";
  ASSERT_EQ(Write(Cbw(Vendor(0), 24, 0x80)), 1);
  EXPECT_EQ(Write(Cbw(Vendor(0), 24, 0x80)), 0) << "a new wrapper while data waits";
  EXPECT_EQ(bridge.protocol_errors.size(), 2u);
}

TEST_F(BridgeTest, WriteRunsWhenItsDataIsCompleteAndNoDataCommandsIgnoreTheFlag) {
  // Hosts leave 0x80 in the flags of commands without data; the device must not mind.
  ASSERT_EQ(Write(Cbw(Vendor(1, 1, kUnit), 0, 0x80)), 1);
  ASSERT_EQ(Read(13).size(), 13u);

  ASSERT_EQ(Write(Cbw(Vendor(3, 1, kUnit), kUnit, 0x00)), 1);
  ASSERT_EQ(Write(std::vector<std::uint8_t>(600, 0x42)), 1);
  // The one entry is the erase. The program enters the log only once all 1024 bytes are in, here
  // as 600 and 424.
  EXPECT_EQ(bridge.firmware->log.size(), 1u) << "the write waits for the rest of its data";
  ASSERT_EQ(Write(std::vector<std::uint8_t>(kUnit - 600, 0x43)), 1);
  const auto csw = Read(13);
  ASSERT_EQ(csw.size(), 13u);
  EXPECT_EQ(csw[12], 0);
  EXPECT_EQ(bridge.firmware->flash[kUnit], 0x42);
  // The last byte of unit 1 comes from the second piece, so both writes were joined in order.
  EXPECT_EQ(bridge.firmware->flash[2 * kUnit - 1], 0x43);
  EXPECT_TRUE(bridge.protocol_errors.empty());
}

// Units end at 3, so unit 9 is refused by the firmware while the wrapper itself is well formed.
// Without a data phase the failure shows as status 1; with one, the data call itself fails.
// Neither counts as a protocol error.
TEST_F(BridgeTest, RefusedCommandsFailInTheStatusOrStallTheData) {
  ASSERT_EQ(Write(Cbw(Vendor(1, 9, kUnit), 0, 0x80)), 1);  // erase of a unit that does not exist
  auto csw = Read(13);
  ASSERT_EQ(csw.size(), 13u);
  EXPECT_EQ(csw[12], 1);

  ASSERT_EQ(Write(Cbw(Vendor(2, 9, kUnit), kUnit, 0x80)), 1);  // read of one
  std::uint8_t ok = 1;
  Read(kUnit, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(bridge.protocol_errors.empty());
}

TEST_F(BridgeTest, InjectedFaultsCountFromNowAndShortDataEndsThePhase) {
  ASSERT_EQ(Write(Cbw(Vendor(0), 24, 0x80)), 1);
  // Set after the wrapper has gone out, so call 1 is the next one, the data read, which is cut to
  // 10 bytes.
  bridge.ShortPipe(1, 10);
  EXPECT_EQ(Read(24).size(), 10u);
  const auto csw = Read(13);
  ASSERT_EQ(csw.size(), 13u);
  // The residue is what was announced but not delivered: 24 - 10 = 14.
  EXPECT_EQ(Residue(csw), 14u);

  // Here the wrapper is call 1 and succeeds; the data read is call 2 and fails.
  bridge.FailPipe(2);
  EXPECT_EQ(Write(Cbw(Vendor(0), 24, 0x80)), 1);
  std::uint8_t ok = 1;
  Read(24, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(Write(Cbw(Vendor(0), 24, 0x80)), 1) << "the failed call ended the command";
  EXPECT_TRUE(bridge.protocol_errors.empty());
}

// A closed device refuses the wrapper, and one without power cannot be opened at all. Neither
// attempt may reach the firmware's log.
TEST_F(BridgeTest, DeadOrClosedDeviceFailsEveryCall) {
  bridge.CloseDevice();
  EXPECT_EQ(Write(Cbw(Vendor(0), 24, 0x80)), 0);
  bridge.firmware->powered = false;
  EXPECT_EQ(bridge.OpenDevice(), 0);
  EXPECT_TRUE(bridge.firmware->log.empty());
}

// ---------------------------------------------------------------------------------------------
// Image files

class ImageTest : public ::testing::Test {
 protected:
  // The running test's name is part of the file name, so the tests of this fixture do not write to
  // each other's image.
  void SetUp() override {
    path = (std::filesystem::temp_directory_path() /
            ("emu_image_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img"))
               .string();
  }
  // Also runs after a failed assertion. Removing a file that does not exist is no error, so a test
  // need not have created one.
  void TearDown() override { std::filesystem::remove(path); }
  std::string path;
};

TEST_F(ImageTest, WritesThroughAndReopensAsItWasLeft) {
  Geometry g = SmallGeometry();
  g.PanelWidth = 480;
  std::string error;
  ASSERT_TRUE(emu::CreateImage(path, g, "OVRA", "Pelnavio", &error)) << error;
  // 64 header bytes and 4 * 1024 of flash make 4160.
  EXPECT_EQ(std::filesystem::file_size(path), emu::kImageHeaderBytes + 4 * kUnit);
  {
    // This firmware is destroyed at the end of the block, before the file is opened again, so the
    // checks further down see what reached the file and not what was in memory.
    auto fw = emu::OpenImage(path, &error);
    ASSERT_TRUE(fw) << error;
    EXPECT_TRUE(std::all_of(fw->erased.begin(), fw->erased.end(), [](bool e) { return e; }));
    std::vector<std::uint8_t> data(kUnit, 0x5A);
    ASSERT_TRUE(Exec(*fw, Vendor(3, 2, kUnit), false, &data));
    ASSERT_TRUE(Exec(*fw, Vendor(4, 0x14090315, 0x0E050006), false, nullptr));
    EXPECT_TRUE(fw->backing_error.empty()) << fw->backing_error;
  }
  auto again = emu::OpenImage(path, &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->geometry.PanelWidth, 480);
  EXPECT_EQ(again->flash[2 * kUnit], 0x5A);
  // The byte just before the programmed unit, offset 2047, shows that the write did not spill into
  // unit 1.
  EXPECT_EQ(again->flash[2 * kUnit - 1], 0xFF);
  // The erased state survives per unit: only unit 2 was programmed.
  EXPECT_EQ(again->erased, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(again->clock, (std::array<std::uint8_t, 8>{0x14, 0x09, 0x03, 0x15, 0x0E, 0x05, 0x00, 0x06}));
  EXPECT_EQ(std::string(again->inquiry_data.begin() + 16, again->inquiry_data.begin() + 24), "Pelnavio");
}

// Three refusals in turn: no file, a genuine image that is one byte too long, and a file of the
// right size with foreign content.
TEST_F(ImageTest, RejectsFilesThatAreNotImagesOrNotTheirSize) {
  std::string error;
  EXPECT_FALSE(emu::OpenImage(path, &error)) << "missing";
  EXPECT_FALSE(error.empty());

  ASSERT_TRUE(emu::CreateImage(path, SmallGeometry(), "OVRA", "Pelnavio", &error)) << error;
  // The temporary stream closes at the end of the statement, so the extra byte is in the file
  // before it is opened: 4161 bytes against 4160.
  std::ofstream(path, std::ios::binary | std::ios::app).put('\0');
  EXPECT_FALSE(emu::OpenImage(path, &error));
  EXPECT_EQ(error, "image size " + std::to_string(65 + 4 * kUnit) + " does not match its geometry (expected " +
                       std::to_string(64 + 4 * kUnit) + ")");

  // The size is correct this time, so the refusal has to come from the header's content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(64 + 4 * kUnit, 'x');
  EXPECT_FALSE(emu::OpenImage(path, &error));
  EXPECT_NE(error.find("not a device image"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// Host calls

class HostTest : public ::testing::Test {
 protected:
  // All tests share the one Host object. Resetting it before and after keeps drives, faults and
  // counters from leaking into the next test.
  void SetUp() override { emu::Host::Get().Reset(); }
  void TearDown() override { emu::Host::Get().Reset(); }
  emu::Host &host = emu::Host::Get();
};

TEST_F(HostTest, DriveStringsReportTheSizeNeededWhenTheBufferIsTooSmall) {
  host.volumes['E'] = emu::Drive::PlainDisk("ACME", "Disk");
  host.volumes['D'] = emu::Drive::OpenFails(emu::kErrorAccessDenied);
  // The length is given because the text contains zeros: 4 bytes for each root with its NUL, and
  // one NUL to end the list. D comes first although E was added first, and a drive that cannot be
  // opened is still listed.
  const std::string expected("D:\\\0E:\\\0\0", 9);

  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  // A buffer that is too small yields the size needed with the final NUL, 9; a successful call
  // yields the length without it, 8.
  EXPECT_EQ(win::GetLogicalDriveStringsA(8, buffer), 9u);
  EXPECT_EQ(buffer[0], '#') << "nothing written";
  EXPECT_EQ(win::GetLogicalDriveStringsA(9, buffer), 8u);
  EXPECT_EQ(std::string(buffer, 9), expected);

  host.drive_roots = std::string("C:\\\0", 4);  // a raw list without the final NUL gets one
  EXPECT_EQ(win::GetLogicalDriveStringsA(sizeof buffer, buffer), 4u);
  EXPECT_EQ(std::string(buffer, 5), std::string("C:\\\0\0", 5));
}

// Issues one pass-through request in the library's layout: header, 18 sense bytes, data.
struct Request {
  // 44 header bytes and 18 of sense put the data at 62, with room for 2048 bytes.
  std::vector<std::uint8_t> area = std::vector<std::uint8_t>(62 + 2048, 0);
  win::SCSI_PASS_THROUGH header{};
  win::DWORD returned = 0;

  // Sends header and data through one buffer used for both input and output, then copies the
  // header back so that the caller can read the status. The cdb must fit the header's Cdb array.
  // length is not checked against the area, which lets a test ask for too much.
  win::BOOL Issue(win::HANDLE handle, const std::vector<std::uint8_t> &cdb, bool in, std::uint32_t length) {
    // The header must fit in these 44 bytes, since the sense bytes start right behind it and the
    // copy below uses sizeof header.
    header.Length = 44;
    header.CdbLength = static_cast<std::uint8_t>(cdb.size());
    header.SenseInfoLength = 18;
    header.DataIn = in ? 1 : 0;
    header.DataTransferLength = length;
    header.TimeOutValue = 5;
    header.DataBufferOffset = 62;
    header.SenseInfoOffset = 44;
    std::memcpy(header.Cdb, cdb.data(), cdb.size());
    std::memcpy(area.data(), &header, sizeof header);
    const auto size = static_cast<win::DWORD>(area.size());
    const win::BOOL ok = win::DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, area.data(), size, area.data(), size,
                                              &returned, nullptr);
    std::memcpy(&header, area.data(), sizeof header);
    return ok;
  }
  std::uint8_t *data() { return area.data() + 62; }
};

win::HANDLE Open(const char *path) {
  return win::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
}

TEST_F(HostTest, PassThroughReportsCheckConditionsShortDataAndDeadDevices) {
  auto fw = std::make_shared<Firmware>(SmallGeometry());
  host.physical[0] = emu::Drive::PlainDisk("ACME", "Disk");
  host.physical[1] = emu::Drive::Device(fw);
  // The second path is in lower case: device names are matched without regard to case.
  win::HANDLE disk = Open("\\\\.\\PhysicalDrive0"), device = Open("\\\\.\\physicaldrive1");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open("\\\\.\\PhysicalDrive2"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(host.last_error, emu::kErrorFileNotFound);

  Request plain;
  EXPECT_EQ(plain.Issue(disk, Vendor(0), true, 24), 1) << "the call succeeds; the device said no";
  // Status 2 is CHECK CONDITION, which tells the caller to look at the sense bytes.
  EXPECT_EQ(plain.header.ScsiStatus, 2);
  EXPECT_EQ(plain.area[44 + 2], 0x05) << "sense key: illegal request";

  Request shortened;
  // Marks the data area beforehand, so that bytes the device did not deliver can be recognised
  // afterwards.
  std::memset(shortened.data(), 0x77, 24);
  host.ShortIoctl(1, 10);
  ASSERT_EQ(shortened.Issue(device, Vendor(0), true, 24), 1);
  // The returned size counts from the start of the area, so the 62 bytes before the data are
  // included.
  EXPECT_EQ(shortened.returned, 62u + 10u);
  EXPECT_EQ(shortened.data()[9], fw->geometry.Encode()[9]);
  EXPECT_EQ(shortened.data()[10], 0x77) << "the undelivered bytes are left alone";

  Request oversized;
  // All four units are a valid read for the flash, but 62 + 4096 = 4158 bytes exceed the area's
  // 2110, so the call fails on its parameters.
  EXPECT_EQ(oversized.Issue(device, Vendor(2, 0, 4 * kUnit), true, 4 * kUnit), 0) << "data past the area's end";
  EXPECT_EQ(host.last_error, emu::kErrorInvalidParameter);

  fw->powered = false;
  Request dead;
  EXPECT_EQ(dead.Issue(device, Vendor(0), true, 24), 0);
  EXPECT_EQ(host.last_error, emu::kErrorIoDevice);

  // The failed open and the failed requests left no handle behind; only disk and device are open.
  EXPECT_EQ(host.OpenHandles(), 2);
  EXPECT_EQ(win::CloseHandle(disk), 1);
  EXPECT_EQ(win::CloseHandle(disk), 0);
  EXPECT_EQ(host.last_error, emu::kErrorInvalidHandle);
  EXPECT_EQ(win::CloseHandle(device), 1);
  EXPECT_EQ(host.OpenHandles(), 0);
}

TEST_F(HostTest, HeapFaultsCountFromNow) {
  win::HANDLE heap = win::GetProcessHeap();
  void *before = win::HeapAlloc(heap, 0, 8);
  // The allocation made before this call does not count: first is number 1, the next one fails as
  // number 2, and third succeeds because the fault strikes once.
  host.FailHeap(2);
  void *first = win::HeapAlloc(heap, 0, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(win::HeapAlloc(heap, 0, 8), nullptr);
  void *third = win::HeapAlloc(heap, 0, 8);
  EXPECT_NE(third, nullptr);
  // With true the fault persists: the next allocation fails and so does the one after it.
  host.FailHeap(1, true);
  EXPECT_EQ(win::HeapAlloc(heap, 0, 8), nullptr);
  EXPECT_EQ(win::HeapAlloc(heap, 0, 8), nullptr);
  EXPECT_EQ(host.heap_live, 3);
  for (void *p : {before, first, third}) EXPECT_EQ(win::HeapFree(heap, 0, p), 1);
  EXPECT_EQ(win::HeapFree(heap, 0, first), 0) << "freed twice";
  EXPECT_EQ(host.heap_bad_frees, 1u);
  EXPECT_EQ(host.heap_live, 0);
  // Failed attempts count as well: one before the faults, three around the first and two under the
  // second.
  EXPECT_EQ(host.heap_allocations, 6u);
}

// The fill is off only for the program that asks (zolt); a zeroed block is zero either way, and
// every test's fresh machine has the fill back.
TEST_F(HostTest, HeapFillIsATestCheckThatResetRestores) {
  win::HANDLE heap = win::GetProcessHeap();
  const std::vector<std::uint8_t> zeros(64, 0x00), filled(64, 0xCD);
  host.heap_fill = false;
  // The 0x8 flag asks for zeroed memory, which has to hold with the fill switched off.
  auto *zeroed = static_cast<std::uint8_t *>(win::HeapAlloc(heap, 0x00000008u, 64));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(zeroed, zeroed + 64), zeros);
  host.Reset();
  EXPECT_TRUE(host.heap_fill);
  auto *plain = static_cast<std::uint8_t *>(win::HeapAlloc(heap, 0, 64));
  ASSERT_NE(plain, nullptr);
  // Without that flag a block arrives filled with 0xCD, so code that relies on fresh memory being
  // zero shows up in the tests.
  EXPECT_EQ(std::vector<std::uint8_t>(plain, plain + 64), filled);
  win::HeapFree(heap, 0, zeroed);
  win::HeapFree(heap, 0, plain);
}

// Formats like the Win32 call and checks that the returned count equals the text's length without
// its NUL. The buffer is larger than the 1024 bytes the call may write. EXPECT is used because a
// fatal assertion cannot return from a function with a result.
std::string Format(const char *format, ...) {
  char out[1100];
  va_list args;
  va_start(args, format);
  const int n = win::wvsprintfA(out, format, args);
  va_end(args);
  EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(out));
  return out;
}

TEST_F(HostTest, WvsprintfFollowsWin32) {
  EXPECT_EQ(Format("%02d/%02d", 3, 21), "03/21");
  EXPECT_EQ(Format("%08X|%x", 0xBEEFu, 255u), "0000BEEF|ff");
  EXPECT_EQ(Format("%d %u %d", -5, 65535u, 255), "-5 65535 255");
  // The width includes the sign, so -42 in five places gets two zeros after the minus.
  EXPECT_EQ(Format("[%-4d][%4s][%05d]", 7, "ab", -42), "[7   ][  ab][-0042]");
  EXPECT_EQ(Format("%c%%%s", 'x', static_cast<const char *>(nullptr)), "x%(null)");
  // The h modifier keeps the low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(Format("%lu %hd", 4000000000u, 70000), "4000000000 4464");
  EXPECT_EQ(Format("%s", std::string(2000, 'a').c_str()).size(), 1023u) << "1024 bytes with the zero";
}

}  // namespace
