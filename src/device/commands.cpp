// The five vendor commands and the standard INQUIRY. Each builds its command block, carries it
// on the transport chosen at load and states its outcome through Report, from its Script: the
// lines of a command are in its Script, and which of them appear is decided by the result
// record alone (and, for the opening and success lines, by whether the transport narrates).
#include <cstdio>
#include <cstring>

#include "device/device.h"
#include "frame/state.h"
#include "frame/trace.h"

namespace zolt {
namespace {

void BuildCommandBlock(std::uint8_t opcode, std::uint32_t first, std::uint32_t second) {
  std::uint8_t *cb = g_state.CommandBlock;
  std::memset(cb, 0, sizeof g_state.CommandBlock);
  std::memcpy(cb, wire::kVendorSignature, sizeof wire::kVendorSignature);
  cb[wire::kCbOpcode] = opcode;
  wire::StoreBE32(cb + wire::kCbFirst, first);
  wire::StoreBE32(cb + wire::kCbSecond, second);
}

// The byte count of `count` units, or false when it would not fit StagingBuffer: such a
// command is refused before anything is sent.
bool UnitByteCount(std::int32_t count, std::uint16_t unit_size_kb, std::uint32_t *bytes) {
  const std::uint64_t wanted = std::uint64_t{unit_size_kb} * 1024u * static_cast<std::uint64_t>(count < 0 ? 0 : count);
  *bytes = static_cast<std::uint32_t>(std::uint64_t{unit_size_kb} * static_cast<std::uint32_t>(count) * 1024u);
  return count >= 0 && wanted <= kStagingBytes;
}

// How a command states its outcome. `%s` in each line is the command's name.
struct Script {
  const char *opening;     // before the transfer, on a narrating transport; or none
  const char *success;     // after a transfer that succeeded, on a narrating transport; or none
  const char *refused;     // after a request the system refused, with its error code
  bool system_text;        // the system's text for that code follows
  bool check_delivery;     // data enters the image: fewer bytes than asked for fail the command
  bool names_failed_pipe;  // a failed bulk phase is reported, by the pipe it failed on
};

constexpr Script kInquiryScript{nullptr, "%s success.", "%s failed. Error=%u\n", false, true, true};
constexpr Script kEraseScript{">>>'%s'>>>", "'%s' Success!", "'%s' failed! Error=%u\n", true, false, false};
constexpr Script kReadScript{nullptr, nullptr, "%s failed. Error=%u\n", false, true, false};
constexpr Script kWriteScript{nullptr, nullptr, "%s failed. Error=%u\n", true, false, false};
constexpr Script kSetRTCScript{nullptr, "'%s' Success.", "'%s' failed! Error=%u\n", true, false, false};
constexpr Script kStandardInquiryScript{nullptr, nullptr, "%s failed. Error=%u\n", true, false, false};

// The pipe a failed bulk phase was on: the command wrapper goes out, the status comes in.
const char *FailedPipe(FailedPhase phase, DataPhase data) {
  if (phase == FailedPhase::kCommand || (phase == FailedPhase::kData && data == DataPhase::kOut)) return "USB_Pipe_Out";
  return "USB_Pipe_In";
}

// Every line a command's outcome brings, in one place; true when the command succeeded.
bool Report(const Script &script, const char *name, const Transfer &request, const TransferResult &result,
            bool narrates) {
  if (result.ok) {
    if (script.check_delivery && result.delivered < request.data_length) {
      Trace("%s failed. %u of %u bytes delivered.", name, result.delivered, request.data_length);
      return false;
    }
    if (narrates && script.success != nullptr) Trace(script.success, name);
    return true;
  }
  switch (result.failed) {
    case FailedPhase::kRequest:
      Trace(script.refused, name, result.error);
      if (script.system_text) FormatLastError(result.error);
      break;
    case FailedPhase::kBuffer: Trace("USB transfer buffer of %u bytes not available.", request.data_length); break;
    case FailedPhase::kCommand:
    case FailedPhase::kData:
    case FailedPhase::kStatus:
      if (script.names_failed_pipe) {
        Trace("%s - %s() Fail!", name, FailedPipe(result.failed, request.data));
        Trace("_%s_B_Fail", name);
      }
      break;
    case FailedPhase::kNone: break;
  }
  return false;
}

// Carries g_state.CommandBlock on the transport chosen at load and reports the outcome.
bool Carry(win::HANDLE device, const Script &script, const char *name, const Transfer &request) {
  const Transport &link = *g_state.Link;
  if (link.narrates && script.opening != nullptr) Trace(script.opening, name);
  return Report(script, name, request, link.transfer(device, request), link.narrates);
}

void DecodeGeometry() {
  const std::uint8_t *r = g_state.StagingRead(kInquiryResponseBytes);
  std::uint16_t words[wire::kGeometryWords];
  for (std::size_t i = 0; i < wire::kGeometryWords; ++i) words[i] = wire::LoadBE16(r + 2 * i);
  DeviceGeometry &g = g_state.Geometry;
  g.ClusterSize = words[0];
  g.ClusterCount = words[1];
  g.Word2 = words[2];
  g.UnitSizeKB = words[3];
  g.UnitCount = words[4];
  g.FileTableSize = words[5];
  g.TableCluster = words[6];
  g.FirstDataCluster = words[7];
  g.PanelWidth = words[8];
  g.PanelHeight = words[9];
  g.Word10 = words[10];
  g.ProtectedNum = words[11];
}

void RefuseOversized(const char *name, std::int32_t count, std::uint16_t unit_size_kb) {
  Trace("%s refused: %d units of %d KiB do not fit the staging buffer.", name, count, unit_size_kb);
}

// Read and write differ only in their opcode, direction and script.
bool UnitTransfer(win::HANDLE device, std::uint8_t opcode, std::uint16_t unit, std::int32_t count,
                  std::uint16_t unit_size_kb) {
  const bool read = opcode == kOpRead;
  const char *name = read ? "ZOLT1_Read" : "ZOLT1_Write";
  std::uint32_t bytes = 0;
  if (!UnitByteCount(count, unit_size_kb, &bytes)) {
    RefuseOversized(name, count, unit_size_kb);
    return false;
  }
  BuildCommandBlock(opcode, unit, bytes);
  return Carry(device, read ? kReadScript : kWriteScript, name, {read ? DataPhase::kIn : DataPhase::kOut, bytes});
}

}  // namespace

bool Dev_Inquiry(win::HANDLE device) {
  Trace("ZOLT1_Inquiry()...");
  BuildCommandBlock(kOpInquiry, 0, 0);
  // A response delivered short would decode its missing words as zero: a geometry the device
  // never gave, which can still look sound and misplace the file system.
  if (!Carry(device, kInquiryScript, "ZOLT1_Inquiry", {DataPhase::kIn, kInquiryResponseBytes})) return false;
  DecodeGeometry();
  return true;
}

bool Dev_EraseUnit(win::HANDLE device, std::uint16_t unit, std::int32_t count, std::uint16_t unit_size_kb) {
  std::uint32_t bytes = 0;
  UnitByteCount(count, unit_size_kb, &bytes);  // no data phase: the range is the device's to check
  BuildCommandBlock(kOpEraseUnit, unit, bytes);
  char name[32];
  std::snprintf(name, sizeof name, "ZOLT1_EraseUnit[%u]", unsigned{unit});
  return Carry(device, kEraseScript, name, {DataPhase::kNone, 0});
}

// A unit read short would enter the image with zeros for the bytes it lacks, and the next
// commit would write them to the device: the read fails instead.
bool Dev_Read(win::HANDLE device, std::uint16_t unit, std::int32_t count, std::uint16_t unit_size_kb) {
  return UnitTransfer(device, kOpRead, unit, count, unit_size_kb);
}

bool Dev_Write(win::HANDLE device, std::uint16_t unit, std::int32_t count, std::uint16_t unit_size_kb) {
  return UnitTransfer(device, kOpWrite, unit, count, unit_size_kb);
}

bool Dev_SetRTC(win::HANDLE device, std::uint32_t date, std::uint32_t time) {
  BuildCommandBlock(kOpSetRTC, 0, 0);
  // The clock's parameters go least significant byte first, unlike every other command's.
  std::uint8_t *d = g_state.CommandBlock + wire::kCbFirst;
  std::uint8_t *t = g_state.CommandBlock + wire::kCbSecond;
  wire::StoreLE32(d, date);
  wire::StoreLE32(t, time);
  Trace("%02d%02d/%02d/%02d (%02d) - %02d:%02d:%02d", d[0], d[1], d[2], d[3], t[3], t[0], t[1], t[2]);
  return Carry(device, kSetRTCScript, "ZOLT1_SetRTC", {DataPhase::kNone, 0});
}

bool device_inquiry(win::HANDLE device) {
  // Page 0, the allocation length in byte 4.
  static constexpr std::uint8_t kInquiryCdb[wire::kCommandBlockBytes] = {wire::kScsiInquiry,    0, 0, 0,
                                                                         kStandardInquiryBytes, 0};
  static_assert(wire::kInquiryAllocationLength == 4);
  static constexpr PassThroughRow kRow{true, wire::kInquiryCdbBytes, SCSI_IOCTL_DATA_IN, kStandardInquiryBytes, 10};
  // Discovery's own request, always on the pass-through transport, and never narrated.
  return Report(kStandardInquiryScript, "device_inquiry", {DataPhase::kIn, kStandardInquiryBytes},
                PassThrough(device, kInquiryCdb, kRow), false);
}

}  // namespace zolt
