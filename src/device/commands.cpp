#include <cstring>

#include "device/device.h"
#include "frame/state.h"
#include "frame/trace.h"

namespace zolt {
namespace {

constexpr std::uint32_t kTimeoutSeconds = 5;

void BuildCommandBlock(std::uint8_t opcode, std::uint32_t first, std::uint32_t second) {
  std::uint8_t *cb = g_state.CommandBlock;
  std::memset(cb, 0, sizeof g_state.CommandBlock);
  std::memcpy(cb, wire::kVendorSignature, sizeof wire::kVendorSignature);
  cb[wire::kCbOpcode] = opcode;
  wire::StoreBE32(cb + wire::kCbFirst, first);
  wire::StoreBE32(cb + wire::kCbSecond, second);
}

// Unit commands move whole erase units of the image they serve. Once an image exists its
// geometry is the one that counts: a later inquiry must not change what a unit is.
std::uint16_t UnitSizeKB() {
  return g_state.SimDevice != nullptr ? g_state.MountedGeometry.UnitSizeKB : g_state.Geometry.UnitSizeKB;
}

// The byte count of `count` units, or false when it would not fit StagingBuffer: such a
// command is refused before anything is sent.
bool UnitByteCount(std::int32_t count, std::uint32_t *bytes) {
  const std::uint64_t wanted = std::uint64_t{UnitSizeKB()} * 1024u * static_cast<std::uint64_t>(count < 0 ? 0 : count);
  *bytes = static_cast<std::uint32_t>(std::uint64_t{UnitSizeKB()} * static_cast<std::uint32_t>(count) * 1024u);
  return count >= 0 && wanted <= kStagingBytes;
}

bool Carry(win::HANDLE device, std::uint8_t opcode, std::uint32_t data_length, win::DWORD *error,
           BulkResult *bulk) {
  if (g_state.UsePassThrough != 0) {
    const bool data_in = opcode == kOpInquiry || opcode == kOpRead;
    const PassThroughRow row{opcode != kOpWrite, 16, static_cast<std::uint8_t>(data_in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT),
                             data_length, kTimeoutSeconds};
    return PassThrough(device, g_state.CommandBlock, row, error);
  }
  *bulk = BulkSequence(opcode, data_length);
  return *bulk == BulkResult::kOk;
}

void DecodeGeometry() {
  const std::uint8_t *r = g_state.StagingBuffer();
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

void RefuseOversized(const char *name, std::int32_t count) {
  Trace("%s refused: %d units of %d KiB do not fit the staging buffer.", name, count, UnitSizeKB());
}

}  // namespace


bool Dev_Inquiry(win::HANDLE device) {
  Trace("ZOLT1_Inquiry()...");
  BuildCommandBlock(kOpInquiry, 0, 0);
  win::DWORD error = 0;
  BulkResult bulk = BulkResult::kOk;
  const bool ok = Carry(device, kOpInquiry, kInquiryResponseBytes, &error, &bulk);
  if (g_state.UsePassThrough != 0) {
    // A response the port reports short would decode its missing words as zero: a geometry
    // the device never gave, which can still look sound and misplace the file system.
    const std::uint32_t delivered = ok ? PassThroughDelivered() : 0;
    if (!ok) {
      Trace("ZOLT1_Inquiry failed. Error=%u\n", error);
    } else if (delivered < kInquiryResponseBytes) {
      Trace("ZOLT1_Inquiry failed. %u of %u bytes delivered.", delivered, kInquiryResponseBytes);
      return false;
    } else {
      Trace("ZOLT1_Inquiry success.");
    }
  } else if (bulk == BulkResult::kCommandPhaseFailed) {
    Trace("ZOLT1_Inquiry - USB_Pipe_Out() Fail!");
    Trace("_ZOLT1_Inquiry_B_Fail");
  } else if (bulk == BulkResult::kDataOrStatusPhaseFailed) {
    Trace("ZOLT1_Inquiry - USB_Pipe_In() Fail!");
    Trace("_ZOLT1_Inquiry_B_Fail");
  }
  if (ok) DecodeGeometry();
  return ok;
}

bool Dev_EraseUnit(win::HANDLE device, std::uint16_t unit, std::int32_t count) {
  std::uint32_t bytes = 0;
  UnitByteCount(count, &bytes);  // no data phase: the range is the device's to check
  BuildCommandBlock(kOpEraseUnit, unit, bytes);
  const bool pass_through = g_state.UsePassThrough != 0;
  if (pass_through) Trace(">>>'ZOLT1_EraseUnit[%d]'>>>", unit);
  win::DWORD error = 0;
  BulkResult bulk = BulkResult::kOk;
  const bool ok = Carry(device, kOpEraseUnit, 0, &error, &bulk);
  if (pass_through) {
    if (ok) {
      Trace("'ZOLT1_EraseUnit[%d]' Success!", unit);
    } else {
      Trace("'ZOLT1_EraseUnit[%d]' failed! Error=%u\n", unit, error);
      FormatLastError(error);
    }
  }
  return ok;
}

namespace {

// Read and write differ only in their opcode, direction and failure lines.
bool UnitTransfer(win::HANDLE device, std::uint8_t opcode, std::uint16_t unit, std::int32_t count) {
  const char *name = opcode == kOpRead ? "ZOLT1_Read" : "ZOLT1_Write";
  std::uint32_t bytes = 0;
  if (!UnitByteCount(count, &bytes)) {
    RefuseOversized(name, count);
    return false;
  }
  BuildCommandBlock(opcode, unit, bytes);
  win::DWORD error = 0;
  BulkResult bulk = BulkResult::kOk;
  const bool ok = Carry(device, opcode, bytes, &error, &bulk);
  if (!ok && g_state.UsePassThrough != 0) {
    Trace("%s failed. Error=%u\n", name, error);
    // A failed read is reported by its line alone; a failed write carries the system's text.
    if (opcode == kOpWrite) FormatLastError(error);
  }
  if (ok && opcode == kOpRead && g_state.UsePassThrough != 0) {
    // The port reports an underrun in the header. A unit read short would enter the image
    // with zeros for the bytes it lacks, and the next commit would write them to the device.
    const std::uint32_t delivered = PassThroughDelivered();
    if (delivered < bytes) {
      Trace("ZOLT1_Read failed. %u of %u bytes delivered.", delivered, bytes);
      return false;
    }
  }
  return ok;
}

}  // namespace

bool Dev_Read(win::HANDLE device, std::uint16_t unit, std::int32_t count) {
  return UnitTransfer(device, kOpRead, unit, count);
}

bool Dev_Write(win::HANDLE device, std::uint16_t unit, std::int32_t count) {
  return UnitTransfer(device, kOpWrite, unit, count);
}

bool Dev_SetRTC(win::HANDLE device, std::uint32_t date, std::uint32_t time) {
  BuildCommandBlock(kOpSetRTC, 0, 0);
  // The clock's parameters go least significant byte first, unlike every other command's.
  std::uint8_t *d = g_state.CommandBlock + wire::kCbFirst;
  std::uint8_t *t = g_state.CommandBlock + wire::kCbSecond;
  wire::StoreLE32(d, date);
  wire::StoreLE32(t, time);
  Trace("%02d%02d/%02d/%02d (%02d) - %02d:%02d:%02d", d[0], d[1], d[2], d[3], t[3], t[0], t[1], t[2]);
  win::DWORD error = 0;
  BulkResult bulk = BulkResult::kOk;
  const bool ok = Carry(device, kOpSetRTC, 0, &error, &bulk);
  if (g_state.UsePassThrough != 0) {
    if (ok) {
      Trace("'ZOLT1_SetRTC' Success.");
    } else {
      Trace("'ZOLT1_SetRTC' failed! Error=%u\n", error);
      FormatLastError(error);
    }
  }
  return ok;
}

}  // namespace zolt
