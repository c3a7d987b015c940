// Device link: vendor command bytes, both transports, device discovery and its exports.
#include <cstring>

#include "device/device.h"
#include "fixture.h"

namespace zolt_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::uint8_t> Bytes(const std::uint8_t *p, std::size_t n) { return {p, p + n}; }

// The unit size of the last inquiry: no test here builds an image.
std::uint16_t InquiredUnitKB() { return zolt::g_state.Geometry.UnitSizeKB; }

bool AllZero(const std::uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The header of the last request, field by field, read as the system reads it.
win::SCSI_PASS_THROUGH LastHeader(const emu::Host &host) {
  win::SCSI_PASS_THROUGH h;
  std::memcpy(&h, host.ioctls.back().header, sizeof h);
  return h;
}

// Tests start with the device found at drive 0, its geometry inquired and the trace emptied.
// Requests recorded during SetUp stay in host.ioctls, so tests look at the end of that list or
// remember its size first rather than counting from the front.
class PassThroughTest : public LibraryTest {
 protected:
  std::shared_ptr<emu::Firmware> fw;
  void SetUp() override {
    LibraryTest::SetUp();
    fw = DeviceAtDrive(0);
    ASSERT_EQ(ZOLT1_GetDevice(), 1);
    ASSERT_TRUE(zolt::Dev_Inquiry(zolt::g_state.DeviceHandle));
    ClearLines();
  }
  win::HANDLE device() const { return zolt::g_state.DeviceHandle; }
};

TEST_F(PassThroughTest, UnitCommandBlocksDifferOnlyInTheOpcode) {
  zolt::g_state.Geometry.UnitSizeKB = 64;  // no image yet: the inquired geometry counts
  // Read high byte first, the first four bytes are unit 0x0123 and the last four are 0x00010000 =
  // 65536, the byte length of one unit of 64 KiB (64 * 1024).
  const std::uint8_t expected_params[8] = {0x00, 0x00, 0x01, 0x23, 0x00, 0x01, 0x00, 0x00};
  zolt::Dev_EraseUnit(device(), 0x0123, 1, InquiredUnitKB());
  zolt::Dev_Read(device(), 0x0123, 1, InquiredUnitKB());
  zolt::Dev_Write(device(), 0x0123, 1, InquiredUnitKB());
  ASSERT_GE(host.ioctls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto &rec = host.ioctls[host.ioctls.size() - 3 + static_cast<std::size_t>(i)];
    // The command block begins 28 bytes into the 44-byte header and fills its last 16 bytes: 28 +
    // 16 = 44.
    const std::uint8_t *cdb = rec.header + 28;
    EXPECT_THAT(Bytes(cdb, 5), ElementsAre(0xCD, 'K', 'Q', 0x00, i + 1));
    EXPECT_THAT(Bytes(cdb + 5, 8), ElementsAreArray(expected_params));
    EXPECT_THAT(Bytes(cdb + 13, 3), ElementsAre(0, 0, 0));
  }
  // The largest 16-bit unit number must land in the low two bytes with zeros above it; a sign
  // extension on the way would give FF FF FF FF.
  zolt::Dev_EraseUnit(device(), 65535, 1, InquiredUnitKB());
  const std::uint8_t *cdb = host.ioctls.back().header + 28;
  EXPECT_THAT(Bytes(cdb + 5, 4), ElementsAre(0x00, 0x00, 0xFF, 0xFF));
}

TEST_F(PassThroughTest, InquiryCommandBlockAndDecoding) {
  fw->use_raw_geometry = true;
  fw->raw_geometry = {};
  // The response is decoded as 16-bit words, high byte first: 02 00 gives a ClusterSize of 0x0200
  // = 512, 00 80 a ClusterCount of 0x0080 = 128, and bytes 22 and 23, the last word of the 24
  // bytes, give ProtectedNum 0x0102 = 258. Different high and low bytes expose a swapped order.
  const std::uint8_t head[] = {0x02, 0x00, 0x00, 0x80};
  std::memcpy(fw->raw_geometry.data(), head, 4);
  fw->raw_geometry[22] = 0x01;
  fw->raw_geometry[23] = 0x02;
  ASSERT_TRUE(zolt::Dev_Inquiry(device()));
  EXPECT_THAT(Bytes(host.ioctls.back().header + 28, 16),
              ElementsAre(0xCD, 'K', 'Q', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(zolt::g_state.Geometry.ClusterSize, 512);
  EXPECT_EQ(zolt::g_state.Geometry.ClusterCount, 128);
  EXPECT_EQ(zolt::g_state.Geometry.ProtectedNum, 258);
}

struct RequestRow {
  const char *name;
  std::uint8_t cdb_length, data_in;
  std::uint32_t transfer, timeout;
};

TEST_F(PassThroughTest, EveryRequestFillsItsHeaderAndPassesTheWholeArea) {
  const std::uint32_t unit = fw->UnitBytes();
  const RequestRow rows[] = {{"standard inquiry", 6, 1, 36, 10}, {"inquiry", 16, 1, 24, 5}, {"erase", 16, 0, 0, 5},
                             {"read", 16, 1, unit, 5},           {"write", 16, 0, unit, 5}, {"clock", 16, 0, 0, 5}};
  for (const RequestRow &row : rows) {
    const std::string name = row.name;
    if (name == "standard inquiry") zolt::device_inquiry(device());
    if (name == "inquiry") zolt::Dev_Inquiry(device());
    if (name == "erase") zolt::Dev_EraseUnit(device(), 1, 1, InquiredUnitKB());
    if (name == "read") zolt::Dev_Read(device(), 1, 1, InquiredUnitKB());
    if (name == "write") zolt::Dev_Write(device(), 1, 1, InquiredUnitKB());
    if (name == "clock") zolt::Dev_SetRTC(device(), 0, 0);
    const emu::IoctlRecord &rec = host.ioctls.back();
    EXPECT_EQ(rec.code, 0x4D004u) << name;
    EXPECT_EQ(rec.in_size, 65600u) << name;
    EXPECT_EQ(rec.out_size, 65600u) << name;
    EXPECT_TRUE(rec.in_equals_out) << name;
    const win::SCSI_PASS_THROUGH h = LastHeader(host);
    // The areas of the request lie end to end: 44 bytes of header, 18 of sense data from offset
    // 44, then the data from 44 + 18 = 62. A 64 KiB unit ends at 62 + 65536 = 65598, inside the
    // 65600 bytes passed each way.
    EXPECT_EQ(h.Length, 44) << name;
    EXPECT_EQ(h.SenseInfoLength, 18) << name;
    EXPECT_EQ(h.SenseInfoOffset, 44u) << name;
    EXPECT_EQ(h.DataBufferOffset, 62u) << name;
    EXPECT_EQ(h.CdbLength, row.cdb_length) << name;
    EXPECT_EQ(h.DataIn, row.data_in) << name;
    EXPECT_EQ(h.DataTransferLength, row.transfer) << name;
    EXPECT_EQ(h.TimeOutValue, row.timeout) << name;
  }
  EXPECT_THAT(Bytes(host.ioctls[host.ioctls.size() - 6].header + 28, 16),
              ElementsAre(0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

// The requests tried here leave nothing old in the staging buffer. Each step therefore starts from
// leftovers, either the 0x5A pattern or the data of the step before, and looks for zeros behind
// the bytes the device delivered.
TEST_F(PassThroughTest, WhatStagingBufferHoldsAfterEachRequest) {
  const std::size_t staging = zolt::kStagingBytes;
  std::memset(zolt::g_state.PassThroughRequest, 0x5A, zolt::kRequestBytes);
  ASSERT_TRUE(zolt::Dev_EraseUnit(device(), 1, 1, InquiredUnitKB()));
  EXPECT_TRUE(AllZero(Staging(), staging));

  std::memset(zolt::g_state.PassThroughRequest, 0x5A, zolt::kRequestBytes);
  ASSERT_TRUE(zolt::Dev_SetRTC(device(), 1, 2));
  EXPECT_TRUE(AllZero(Staging(), staging));

  ASSERT_TRUE(zolt::device_inquiry(device()));
  EXPECT_EQ(std::memcmp(Staging(), fw->inquiry_data.data(), 36), 0);
  EXPECT_TRUE(AllZero(Staging() + 36, staging - 36));

  ASSERT_TRUE(zolt::Dev_Inquiry(device()));
  const auto response = fw->geometry.Encode();
  EXPECT_EQ(std::memcmp(Staging(), response.data(), 24), 0);
  EXPECT_TRUE(AllZero(Staging() + 24, staging - 24));

  const std::uint32_t unit = fw->UnitBytes();
  for (std::uint32_t i = 0; i < unit; ++i) fw->flash[unit * 2 + i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_TRUE(zolt::Dev_Read(device(), 2, 1, InquiredUnitKB()));
  EXPECT_EQ(std::memcmp(Staging(), fw->flash.data() + unit * 2, unit), 0);
  EXPECT_TRUE(AllZero(Staging() + unit, staging - unit));
}

TEST_F(PassThroughTest, WriteSendsStagingBufferAsItStoodAndClearsNothing) {
  const std::uint32_t unit = fw->UnitBytes();
  // The erase has to precede the pattern: it clears the staging buffer, as the test above shows,
  // and would wipe anything laid there earlier. It also leaves unit 3 erased for the write.
  ASSERT_TRUE(zolt::Dev_EraseUnit(device(), 3, 1, InquiredUnitKB()));
  for (std::uint32_t i = 0; i < zolt::kStagingBytes; ++i)
    zolt::g_state.StagingBuffer()[i] = static_cast<std::uint8_t>(i ^ 0x3C);
  std::vector<std::uint8_t> before(Staging(), Staging() + zolt::kStagingBytes);
  ASSERT_TRUE(zolt::Dev_Write(device(), 3, 1, InquiredUnitKB()));
  EXPECT_EQ(std::memcmp(fw->flash.data() + unit * 3, before.data(), unit), 0);
  EXPECT_EQ(std::memcmp(Staging(), before.data(), before.size()), 0);
  EXPECT_TRUE(fw->violations.empty());
}

TEST_F(PassThroughTest, ClockPacking) {
  // Both words hold their first field in the low byte: date is 20, 9, 3, 21 for 2009/03/21, time
  // is 14, 5, 0 for 14:05:00 with 6 in the top byte, which the trace prints in brackets after the
  // date.
  const std::uint32_t date = 20u | 9u << 8 | 3u << 16 | 21u << 24;
  const std::uint32_t time = 14u | 5u << 8 | 0u << 16 | 6u << 24;
  ASSERT_EQ(ZOLT1_SetRTC(date, time), 1);
  EXPECT_THAT(Bytes(host.ioctls.back().header + 28 + 5, 8), ElementsAre(0x14, 0x09, 0x03, 0x15, 0x0E, 0x05, 0x00, 0x06));
  EXPECT_THAT(Bytes(fw->clock.data(), 8), ElementsAre(20, 9, 3, 21, 14, 5, 0, 6));
  EXPECT_THAT(Lines(),
              ElementsAre("", ">>>'ZOLT1 Set RTC'>>>", "2009/03/21 (06) - 14:05:00", "'ZOLT1_SetRTC' Success."));
}

// Read and write add no line when they succeed, so four requests trace only the two inquiry lines
// and the two erase lines.
TEST_F(PassThroughTest, SuccessLines) {
  zolt::Dev_Inquiry(device());
  zolt::Dev_EraseUnit(device(), 5, 1, InquiredUnitKB());
  zolt::Dev_Read(device(), 5, 1, InquiredUnitKB());
  zolt::Dev_Write(device(), 5, 1, InquiredUnitKB());
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Inquiry()...", "ZOLT1_Inquiry success.", ">>>'ZOLT1_EraseUnit[5]'>>>",
                                   "'ZOLT1_EraseUnit[5]' Success!"));
}

TEST_F(PassThroughTest, FailureLinesCarryTheSystemTextExactlyWhereDue) {
  const std::string text = host.error_texts.at(emu::kErrorIoDevice);
  // Arms a failure for one request and empties the trace, so each check sees the lines of a single
  // call. The system's text for the error follows after erase, write, clock and standard inquiry,
  // but not after the vendor inquiry or the read.
  auto fail_next = [&] {
    host.FailIoctl(1, emu::kErrorIoDevice);
    ClearLines();
  };
  fail_next();
  EXPECT_FALSE(zolt::Dev_Inquiry(device()));
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Inquiry()...", "ZOLT1_Inquiry failed. Error=1117\n"));
  fail_next();
  EXPECT_FALSE(zolt::Dev_Read(device(), 2, 1, InquiredUnitKB()));
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Read failed. Error=1117\n"));
  fail_next();
  EXPECT_FALSE(zolt::Dev_EraseUnit(device(), 2, 1, InquiredUnitKB()));
  EXPECT_THAT(Lines(), ElementsAre(">>>'ZOLT1_EraseUnit[2]'>>>", "'ZOLT1_EraseUnit[2]' failed! Error=1117\n", text));
  fail_next();
  EXPECT_FALSE(zolt::Dev_Write(device(), 2, 1, InquiredUnitKB()));
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Write failed. Error=1117\n", text));
  fail_next();
  // Low byte first, 0x01020304 splits into 04, 03, 02, 01 and prints as 0403/02/01; 0x05060708
  // gives 08:07:06 and the bracketed 05. The line with the time is traced ahead of the failure
  // line, whatever the outcome of the request.
  EXPECT_FALSE(zolt::Dev_SetRTC(device(), 0x01020304, 0x05060708));
  EXPECT_THAT(Lines(), ElementsAre("0403/02/01 (05) - 08:07:06", "'ZOLT1_SetRTC' failed! Error=1117\n", text));
  fail_next();
  EXPECT_FALSE(zolt::device_inquiry(device()));
  EXPECT_THAT(Lines(), ElementsAre("device_inquiry failed. Error=1117\n", text));
}

TEST_F(PassThroughTest, VendorDataThePortReportsShortFails) {
  const std::uint32_t unit = fw->UnitBytes();
  // The request itself succeeds here but reports only half the unit, so the failure can come only
  // from comparing the delivered count with the length asked for. No system error is involved, and
  // the line gives both counts instead.
  host.ShortIoctl(1, unit / 2);
  EXPECT_FALSE(zolt::Dev_Read(device(), 1, 1, InquiredUnitKB()));
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Read failed. " + std::to_string(unit / 2) + " of " + std::to_string(unit) +
                                   " bytes delivered."));
  EXPECT_TRUE(zolt::Dev_Read(device(), 1, 1, InquiredUnitKB()));  // a full delivery succeeds again

  // A short geometry would decode its missing words as zero; the earlier geometry stays.
  fw->geometry.FirstDataCluster = 515;
  ASSERT_TRUE(zolt::Dev_Inquiry(device()));
  fw->geometry.FirstDataCluster = 9;
  host.ShortIoctl(1, 15);
  ClearLines();
  EXPECT_FALSE(zolt::Dev_Inquiry(device()));
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Inquiry()...", "ZOLT1_Inquiry failed. 15 of 24 bytes delivered."));
  EXPECT_EQ(zolt::g_state.Geometry.FirstDataCluster, 515);
}

TEST_F(PassThroughTest, DeviceVerdictIsNotExamined) {
  // Out of range: the firmware answers with a check condition, the transfer itself succeeds.
  EXPECT_TRUE(zolt::Dev_EraseUnit(device(), 9999, 1, InquiredUnitKB()));
  EXPECT_FALSE(fw->log.back().ok);
}

TEST_F(PassThroughTest, DataThatWouldNotFitStagingIsRefusedBeforeAnyTransfer) {
  // One unit of 65 KiB is 66560 bytes and two units of 64 KiB are 131072, while the staging buffer
  // has to hold the whole transfer. The refusals show in the unchanged request count, with three
  // lines traced for three calls.
  zolt::g_state.Geometry.UnitSizeKB = 65;
  const std::size_t requests = host.ioctls.size();
  EXPECT_FALSE(zolt::Dev_Read(device(), 0, 1, InquiredUnitKB()));
  EXPECT_FALSE(zolt::Dev_Write(device(), 0, 1, InquiredUnitKB()));
  zolt::g_state.Geometry.UnitSizeKB = 64;
  EXPECT_FALSE(zolt::Dev_Read(device(), 0, 2, InquiredUnitKB()));
  EXPECT_EQ(host.ioctls.size(), requests);
  EXPECT_EQ(Lines().size(), 3u);
}

// --- bulk transport ----------------------------------------------------------------------

class BulkTest : public LibraryTest {
 protected:
  std::shared_ptr<emu::Firmware> fw;
  void SetUp() override {
    LibraryTest::SetUp();
    UseBulkTransport();
    fw = DeviceBehindBridge();
  }
  // Discovery opens the bridge; clearing its records afterwards makes Pipe(0) the command wrapper
  // of the first command a test sends. No inquiry is made here, so a test that needs a certain
  // unit size sets it itself. A failed ASSERT leaves only this helper, not the test that called
  // it.
  void Open() {
    ASSERT_EQ(ZOLT1_GetDevice(), 1);
    host.bridge.pipes.clear();
    ClearLines();
  }
  const emu::PipeRecord &Pipe(std::size_t i) const { return host.bridge.pipes.at(i); }
};

TEST_F(BulkTest, CommandBlockWrappers) {
  Open();
  zolt::g_state.Geometry.UnitSizeKB = 64;  // no image yet: the inquired geometry counts
  fw->geometry.UnitSizeKB = 64;
  zolt::Dev_Read(nullptr, 1, 1, InquiredUnitKB());
  const std::vector<std::uint8_t> read_cbw = Pipe(0).bytes;
  ASSERT_EQ(read_cbw.size(), 31u);
  EXPECT_THAT(Bytes(read_cbw.data(), 8), ElementsAre('U', 'S', 'B', 'C', 'O', 'V', 'R', 'A'));
  // The wrapper holds the transfer length low byte first, so 65536 is 00 00 01 00, then 0x80 for
  // data towards the host, logical unit 0 and a command length of 16. The command block copied in
  // at offset 15 states the same length high byte first, as 00 01 00 00.
  EXPECT_THAT(Bytes(read_cbw.data() + 8, 7), ElementsAre(0x00, 0x00, 0x01, 0x00, 0x80, 0, 16));
  EXPECT_EQ(std::memcmp(read_cbw.data() + 15, zolt::g_state.CommandBlock, 16), 0);
  EXPECT_THAT(Bytes(zolt::g_state.CommandBlock + 9, 4), ElementsAre(0x00, 0x01, 0x00, 0x00));
  EXPECT_EQ(Pipe(0).pipe, 6);
  EXPECT_EQ(Pipe(1).pipe, 1);

  host.bridge.pipes.clear();
  zolt::Dev_Write(nullptr, 1, 1, InquiredUnitKB());
  std::vector<std::uint8_t> write_cbw = Pipe(0).bytes;
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < 31; ++i)
    if (write_cbw[i] != read_cbw[i]) differ.push_back(i);
  // Only the direction byte at 12 and the opcode at 15 + 4 = 19 may change between a read and a
  // write of the same unit.
  EXPECT_THAT(differ, ElementsAre(12u, 19u));
  EXPECT_EQ(write_cbw[12], 0x00);
  EXPECT_EQ(write_cbw[19], 3);

  for (int op = 0; op < 2; ++op) {
    host.bridge.pipes.clear();
    if (op == 0) zolt::Dev_EraseUnit(nullptr, 1, 1, InquiredUnitKB());
    if (op == 1) zolt::Dev_SetRTC(nullptr, 1, 2);
    ASSERT_EQ(host.bridge.pipes.size(), 2u);  // no data phase
    EXPECT_THAT(Bytes(Pipe(0).bytes.data() + 8, 5), ElementsAre(0, 0, 0, 0, 0x80));
  }

  host.bridge.pipes.clear();
  zolt::Dev_Inquiry(nullptr);
  EXPECT_THAT(Bytes(Pipe(0).bytes.data() + 8, 4), ElementsAre(24, 0, 0, 0));
  EXPECT_TRUE(host.bridge.protocol_errors.empty());
}

TEST_F(BulkTest, InquiryLeavesTheResponseAndKeepsWhatLiesBehind) {
  Open();
  // The pattern reaches past the 24 bytes of the response, because on this transport the inquiry
  // replaces just those and leaves the rest of the buffer, where the pass-through transport leaves
  // zeros. It also traces no success line.
  std::memset(zolt::g_state.StagingBuffer(), 0x77, 100);
  ASSERT_TRUE(zolt::Dev_Inquiry(nullptr));
  const auto response = fw->geometry.Encode();
  EXPECT_EQ(std::memcmp(Staging(), response.data(), 24), 0);
  EXPECT_EQ(Staging()[24], 0x77);
  EXPECT_EQ(Staging()[99], 0x77);
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Inquiry()..."));
  EXPECT_EQ(host.heap_live, 0);  // the temporary buffer was given back
}

TEST_F(BulkTest, CommandsRunSilentlyAndIgnoreTheStatusWrapper) {
  Open();
  zolt::g_state.Geometry.UnitSizeKB = 4;
  EXPECT_TRUE(zolt::Dev_EraseUnit(nullptr, 60000, 1, InquiredUnitKB()));  // the device fails it in its CSW
  // Pipe(1) is the status wrapper of the erase, as a command without data makes two transfers. Its
  // 13 bytes repeat the tag at offset 4 and end in the status, 1 here, yet the erase returned
  // true.
  EXPECT_EQ(Pipe(1).bytes.size(), 13u);
  EXPECT_EQ(Pipe(1).bytes[12], 1);  // status: failed
  EXPECT_THAT(Bytes(Pipe(1).bytes.data() + 4, 4), ElementsAre('O', 'V', 'R', 'A'));
  EXPECT_TRUE(zolt::Dev_Read(nullptr, 1, 1, InquiredUnitKB()));
  EXPECT_TRUE(zolt::Dev_Write(nullptr, 1, 1, InquiredUnitKB()));
  EXPECT_TRUE(Lines().empty());
}

struct FailingPhase {
  const char *name;
  // Counts pipe transfers from 1: command, data, status. calls includes the one that fails, so a
  // sequence that stops there has calls equal to fail_at.
  unsigned fail_at;
  std::size_t calls;
  std::vector<std::string> lines;
};

class BulkPhaseFails : public BulkTest, public ::testing::WithParamInterface<FailingPhase> {};

TEST_P(BulkPhaseFails, SequenceStopsThere) {
  const FailingPhase &c = GetParam();
  Open();
  // Zeroed geometry and a 0x11 pattern make changes visible. In the status case the data has
  // already arrived, so these checks also demand that decoding and copying wait until all three
  // transfers have succeeded.
  zolt::g_state.Geometry = {};
  std::memset(zolt::g_state.StagingBuffer(), 0x11, 24);
  host.bridge.Reset();
  host.bridge.open = true;
  host.bridge.FailPipe(c.fail_at);
  ClearLines();
  EXPECT_FALSE(zolt::Dev_Inquiry(nullptr));
  EXPECT_EQ(host.bridge.pipes.size(), c.calls);
  EXPECT_EQ(Lines(), c.lines);
  EXPECT_EQ(zolt::g_state.Geometry.ClusterSize, 0);  // geometry unchanged
  EXPECT_EQ(Staging()[0], 0x11);                     // StagingBuffer untouched
  EXPECT_EQ(host.heap_live, 0);
}

// Data and status both fail in USB_Pipe_In() and trace the same lines, so the number of transfers,
// 2 against 3, is what tells them apart. The names become part of the test names and must
// therefore be unique.
INSTANTIATE_TEST_SUITE_P(
    Phases, BulkPhaseFails,
    ::testing::Values(
        FailingPhase{
            "Command", 1, 1, {"ZOLT1_Inquiry()...", "ZOLT1_Inquiry - USB_Pipe_Out() Fail!", "_ZOLT1_Inquiry_B_Fail"}},
        FailingPhase{
            "Data", 2, 2, {"ZOLT1_Inquiry()...", "ZOLT1_Inquiry - USB_Pipe_In() Fail!", "_ZOLT1_Inquiry_B_Fail"}},
        FailingPhase{
            "Status", 3, 3, {"ZOLT1_Inquiry()...", "ZOLT1_Inquiry - USB_Pipe_In() Fail!", "_ZOLT1_Inquiry_B_Fail"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BulkTest, ShortDataPhaseFailsAndNeverReachesStaging) {
  AllowDeviceAbuse("commands sent by hand before any inquiry, the bridge reset between them");
  Open();
  std::memset(zolt::g_state.StagingBuffer(), 0x22, 64);
  // Transfer 2 is the data phase. Delivering 10 of 24 bytes must fail the inquiry and leave the
  // staging pattern whole; the read below is cut short by just one byte.
  host.bridge.ShortPipe(2, 10);
  EXPECT_FALSE(zolt::Dev_Inquiry(nullptr));
  EXPECT_EQ(Staging()[0], 0x22);
  EXPECT_EQ(Staging()[23], 0x22);
  host.bridge.Reset();
  host.bridge.open = true;
  host.bridge.ShortPipe(2, fw->UnitBytes() - 1);
  EXPECT_FALSE(zolt::Dev_Read(nullptr, 1, 1, InquiredUnitKB()));
  EXPECT_EQ(Staging()[0], 0x22);
}

TEST_F(BulkTest, CommandsBeforeTheBridgeIsOpenFailWithoutCallingIt) {
  EXPECT_FALSE(zolt::Dev_Inquiry(nullptr));
  EXPECT_FALSE(zolt::Dev_Read(nullptr, 0, 1, InquiredUnitKB()));
  EXPECT_TRUE(host.bridge.pipes.empty());
  // The exports before any discovery have their home in bad_input_test.cpp.
}

TEST_F(BulkTest, OpenClosesBeforeOpeningEveryTime) {
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  EXPECT_EQ(host.bridge.close_calls, 1);
  EXPECT_EQ(host.bridge.open_calls, 1);
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  EXPECT_EQ(host.bridge.close_calls, 2);
  EXPECT_EQ(host.bridge.open_calls, 2);
  EXPECT_EQ(zolt::g_state.DeviceHandle, nullptr);  // the bulk transport leaves it untouched
}

TEST_F(BulkTest, DiscoveryOutcomes) {
  ClearLines();
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetDevice'>>>", "USB_Open OK."));

  host.bridge.open_fails = true;
  ClearLines();
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetDevice'>>>", "ZOLT1_GetDevice - USB_Open() Failed."));

  host.bridge.open_fails = false;
  host.bridge_missing_entry = "USBTEST_BulkRead";
  // With one entry point missing, discovery must give up before calling either open or close, so
  // both counts are remembered here and compared after the attempt.
  const int opens = host.bridge.open_calls, closes = host.bridge.close_calls;
  ClearLines();
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetDevice'>>>", "hxbridge.dll error!",
                                   "ZOLT1_GetDevice - USB_Open() Failed."));
  EXPECT_EQ(host.bridge.open_calls, opens);
  EXPECT_EQ(host.bridge.close_calls, closes);
  EXPECT_NE(zolt::g_state.BulkLibrary, nullptr);  // the module stays loaded

  // The step before left the module loaded. A reference count of zero at the end therefore also
  // shows that the old module is released, not just that the new load failed.
  host.bridge_installed = false;
  ClearLines();
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetDevice'>>>", "hxbridge.dll NOT found!",
                                   "ZOLT1_GetDevice - USB_Open() Failed."));
  EXPECT_EQ(host.bridge_refcount, 0);  // nothing is held after a failed load
}

// --- discovery on the pass-through transport ---------------------------------------------

class DiscoveryTest : public LibraryTest {};

TEST_F(DiscoveryTest, DeviceAtDriveThreeBehindUnopenableAndForeignDrives) {
  // "Got!" in the trace means only that the drive could be opened, as drive 2 shows: it opens, has
  // a foreign identity, is closed, and the search goes on to drive 3. The volume at E is not
  // tried, because the physical pass has already succeeded.
  host.physical[1] = emu::Drive::OpenFails(emu::kErrorAccessDenied);
  host.physical[2] = emu::Drive::PlainDisk("ACME", "Disk");
  DeviceAtDrive(3);
  host.volumes['E'] = emu::Drive::PlainDisk("ACME", "Stick");
  ClearLines();
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetDevice'>>>", "device_name is \\\\.\\PhysicalDrive0 -> Failed!",
                                   "device_name is \\\\.\\PhysicalDrive1 -> Failed!",
                                   "device_name is \\\\.\\PhysicalDrive2 -> Got!",
                                   "device_name is \\\\.\\PhysicalDrive3 -> Got!"));
  EXPECT_EQ(host.OpenHandles(), 1);  // drive 2 was closed, drive 3 is held
  EXPECT_EQ(host.opened_paths.back(), "\\\\.\\PhysicalDrive3");
  EXPECT_NE(zolt::g_state.DeviceHandle, nullptr);
}

TEST_F(DiscoveryTest, AnOpenedDriveFailingItsInquiryEndsDiscovery) {
  // Drive 5 and volume D both hold a device, so the result 0 shows that a failed inquiry on an
  // opened physical drive stops the whole search. A drive that cannot be opened is merely passed
  // over.
  host.physical[0] = emu::Drive::InquiryFails(emu::kErrorGenFailure);
  DeviceAtDrive(5);
  host.volumes['D'] = emu::Drive::Device(std::make_shared<emu::Firmware>(kSmall));
  ClearLines();
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  EXPECT_THAT(Lines(), ElementsAre("", ">>>'ZOLT1_GetDevice'>>>", "device_name is \\\\.\\PhysicalDrive0 -> Got!",
                                   "device_inquiry failed. Error=31\n", host.error_texts.at(31),
                                   "!!!!!ZOLT1_GetDevice Failed.!!!!!"));
  EXPECT_EQ(host.OpenHandles(), 0);
  EXPECT_EQ(zolt::g_state.DeviceHandle, nullptr);
}

TEST_F(DiscoveryTest, VolumePassSkipsAToCAndMovesOnAfterAFailedInquiry) {
  auto fw = std::make_shared<emu::Firmware>(kSmall);
  fw->SetIdentity("OVRA", "Pelnavio");
  host.volumes['A'] = emu::Drive::Device(fw);
  host.volumes['C'] = emu::Drive::Device(fw);
  host.volumes['D'] = emu::Drive::InquiryFails(emu::kErrorNotReady);
  host.volumes['F'] = emu::Drive::Device(fw);
  // The explicit length keeps the embedded NULs: five roots of four characters each, such as A,
  // colon, backslash and NUL, make 20, and the NUL that ends the list makes 21.
  host.drive_roots = std::string("A:\\\0C:\\\0D:\\\0E:\\\0F:\\\0", 21);
  ClearLines();
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  // Here a failed inquiry does not end the search, unlike in the physical pass. E has no drive at
  // all, yet an inquiry is still attempted and fails with error 6, so it gets the same closing
  // line as D.
  const auto lines = LinesFrom("\\\\.\\D:");
  EXPECT_THAT(lines, ElementsAre("\\\\.\\D:", "device_inquiry failed. Error=21\n", host.error_texts.at(21),
                                 "\\\\.\\D: inquiry fail.", "\\\\.\\E:", "device_inquiry failed. Error=6\n",
                                 host.error_texts.at(6), "\\\\.\\E: inquiry fail.", "\\\\.\\F:"));
  EXPECT_EQ(host.opened_paths.back(), "\\\\.\\F:");
  EXPECT_EQ(host.OpenHandles(), 1);
}

TEST_F(DiscoveryTest, DeviceOnlyAsVolumeCIsNeverFound) {
  auto fw = std::make_shared<emu::Firmware>(kSmall);
  fw->SetIdentity("OVRA", "Pelnavio");
  host.volumes['C'] = emu::Drive::Device(fw);
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  EXPECT_EQ(Lines().back(), "!!!!!ZOLT1_GetDevice Failed.!!!!!");
}

TEST_F(DiscoveryTest, EmptyRootListFailsRightAfterThePhysicalPass) {
  host.drive_roots = std::string("\0", 1);
  ClearLines();
  EXPECT_EQ(ZOLT1_GetDevice(), 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u + 16u + 1u);
  EXPECT_EQ(lines[17], "device_name is \\\\.\\PhysicalDrive15 -> Failed!");
  EXPECT_EQ(lines[18], "!!!!!ZOLT1_GetDevice Failed.!!!!!");
}

TEST_F(DiscoveryTest, RootListLongerThan64CharactersIsWalkedWhole) {
  auto fw = std::make_shared<emu::Firmware>(kSmall);
  fw->SetIdentity("OVRA", "Pelnavio");
  // D to W are 20 letters, so the list takes 20 * 4 + 1 = 81 characters. The device sits behind
  // the last root, out of reach of a search that stopped at 64.
  for (char letter = 'D'; letter <= 'W'; ++letter) host.volumes[letter] = emu::Drive::PlainDisk("ACME", "Stick");
  host.volumes['W'] = emu::Drive::Device(fw);  // 20 roots: 81 characters
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  EXPECT_EQ(host.opened_paths.back(), "\\\\.\\W:");
  EXPECT_EQ(host.heap_live, 0);
}

struct Identity {
  const char *name;
  const char *vendor, *product;
  std::uint8_t found;
};

class IdentityMatch : public DiscoveryTest, public ::testing::WithParamInterface<Identity> {};

TEST_P(IdentityMatch, VendorOrProductPrefix) {
  const Identity &c = GetParam();
  auto fw = std::make_shared<emu::Firmware>(kSmall);
  fw->SetIdentity(c.vendor, c.product);
  host.physical[0] = emu::Drive::Device(fw);
  EXPECT_EQ(ZOLT1_GetDevice(), c.found);
}

// Either name matching by its first characters is enough, and case counts. OVR and Pelnavi are
// each one character short of OVRA and Pelnavio, so neither may match.
INSTANTIATE_TEST_SUITE_P(
    Identities, IdentityMatch,
    ::testing::Values(Identity{"Vendor", "OVRA", "Something", 1}, Identity{"VendorPrefix", "OVRAXYZ", "Other", 1},
                      Identity{"Product", "ACME", "Pelnavio", 1}, Identity{"ProductPrefix", "ACME", "PelnavioX2", 1},
                      Identity{"LowerCase", "ovra", "pelnavio", 0}, Identity{"TooShort", "OVR", "Pelnavi", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, SecondDiscoveryClosesTheFirstHandleFirst) {
  DeviceAtDrive(2);
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  host.calls.clear();
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  ASSERT_GE(host.calls.size(), 2u);
  // size() stands for not found. If no handle was closed, first_close stays at size() and the
  // comparison below fails, as no index of an open is greater.
  std::size_t first_close = host.calls.size(), first_open = host.calls.size();
  for (std::size_t i = 0; i < host.calls.size(); ++i) {
    if (first_close == host.calls.size() && host.calls[i].rfind("CloseHandle", 0) == 0) first_close = i;
    if (first_open == host.calls.size() && host.calls[i].rfind("CreateFileA", 0) == 0) first_open = i;
  }
  EXPECT_LT(first_close, first_open);
  EXPECT_EQ(host.opened_paths.back(), "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(host.OpenHandles(), 1);
}

TEST_F(DiscoveryTest, ProtectedNumIsUnsigned) {
  auto fw = DeviceAtDrive(0);
  ASSERT_EQ(ZOLT1_GetDevice(), 1);
  ClearLines();
  // GetProtNum makes an inquiry of its own, as its lines show, so the changed firmware value is
  // seen without a new discovery. Treated as signed 16-bit, 0xFFFF would come out as -1 instead of
  // 65535.
  EXPECT_EQ(ZOLT1_GetProtNum(), 258);
  EXPECT_THAT(Lines(), ElementsAre("ZOLT1_Inquiry()...", "ZOLT1_Inquiry success.", "ProtectedNum : 258"));
  fw->geometry.ProtectedNum = 0xFFFF;
  ClearLines();
  EXPECT_EQ(ZOLT1_GetProtNum(), 65535);
  EXPECT_EQ(Lines().back(), "ProtectedNum : 65535");
}

TEST_F(DiscoveryTest, ThinExportsBeforeAndAfterAFailedDiscovery) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ZOLT1_Inquiry(), 0);
    EXPECT_EQ(ZOLT1_SetRTC(1, 2), 0);
    ClearLines();
    EXPECT_EQ(ZOLT1_GetProtNum(), 0);
    EXPECT_EQ(Lines().back(), "ProtectedNum : 0");
    EXPECT_EQ(ZOLT1_GetDevice(), 0);  // nothing attached
  }
  ClearLines();
  ZOLT1_Inquiry();
  EXPECT_THAT(Lines(),
              ElementsAre("", ">>>'ZOLT1 Inquiry'>>>", "ZOLT1_Inquiry()...", "ZOLT1_Inquiry failed. Error=6\n"));
}

}  // namespace
}  // namespace zolt_test
