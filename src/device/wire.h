// The device's wire formats, named once for both sides: the library that sends them and the
// emulated device (emu/) that checks them. Byte order is always explicit: the vendor command
// block, the inquiry response and the flash tables are big-endian, the bulk-only wrappers and
// the clock parameters little-endian, and no struct is ever laid over wire bytes.
//
// Self-contained on purpose (no platform header): the i686 hxbridge.dll builds it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

// --- byte order ----------------------------------------------------------------------------

inline std::uint16_t LoadBE16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t LoadBE24(const std::uint8_t *p) {
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}
inline std::uint32_t LoadBE32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint32_t LoadLE32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline void StoreBE16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void StoreBE24(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}
inline void StoreBE32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void StoreLE32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// --- the vendor command block (16 bytes) ------------------------------------------------------
// 0xCD 'K' 'Q' 0x00, the opcode, then two 32-bit parameters, big-endian; the rest is zero.
// The clock command alone stores its parameters least significant byte first.

inline constexpr std::size_t kCommandBlockBytes = 16;
inline constexpr std::uint8_t kVendorSignature[4] = {0xCD, 'K', 'Q', 0x00};
inline constexpr std::size_t kCbOpcode = 4;
inline constexpr std::size_t kCbFirst = 5;              // unit number (clock: date bytes)
inline constexpr std::size_t kCbSecond = 9;             // byte count (clock: time bytes)
inline constexpr std::size_t kVendorCommandBytes = 13;  // signature, opcode and both parameters
static_assert(kCbOpcode == sizeof kVendorSignature);
static_assert(kCbSecond + 4 == kVendorCommandBytes && kVendorCommandBytes <= kCommandBlockBytes);

enum Opcode : std::uint8_t {
  kOpInquiry = 0,
  kOpEraseUnit = 1,
  kOpRead = 2,
  kOpWrite = 3,
  kOpSetRTC = 4,
};

// The vendor inquiry's response: twelve big-endian words (DeviceGeometry's fields in order).
inline constexpr std::size_t kGeometryWords = 12;
inline constexpr std::uint32_t kInquiryResponseBytes = 2 * kGeometryWords;
inline constexpr std::size_t kProtectedNumOffset = 22;  // the last word
static_assert(kProtectedNumOffset + 2 == kInquiryResponseBytes);

// --- the standard INQUIRY (6-byte command block) ----------------------------------------------

inline constexpr std::uint8_t kScsiInquiry = 0x12;
inline constexpr std::size_t kInquiryCdbBytes = 6;
inline constexpr std::size_t kInquiryAllocationLength = 4;  // command block byte
inline constexpr std::uint32_t kStandardInquiryBytes = 36;
inline constexpr std::size_t kInquiryVendorOffset = 8, kInquiryVendorBytes = 8;
inline constexpr std::size_t kInquiryProductOffset = 16, kInquiryProductBytes = 16;
inline constexpr std::size_t kInquiryRevisionOffset = 32, kInquiryRevisionBytes = 4;
static_assert(kInquiryRevisionOffset + kInquiryRevisionBytes == kStandardInquiryBytes);

// --- fixed-format sense data (18 bytes): why the device refused a command ---------------------
// The library reserves room for it in the pass-through area but never reads it.

inline constexpr std::size_t kSenseDataBytes = 18;
inline constexpr std::uint8_t kSenseCurrentFixed = 0x70;  // current error, fixed format
inline constexpr std::size_t kSenseKey = 2;
inline constexpr std::size_t kSenseAdditionalLength = 7;  // the bytes behind it: 10
inline constexpr std::size_t kSenseAsc = 12;
inline constexpr std::uint8_t kSenseKeyNotReady = 0x02, kSenseKeyIllegalRequest = 0x05;

inline void StoreFixedSense(std::uint8_t *sense, std::uint8_t key, std::uint8_t asc) {
  for (std::size_t i = 0; i < kSenseDataBytes; ++i) sense[i] = 0;
  sense[0] = kSenseCurrentFixed;
  sense[kSenseKey] = key;
  sense[kSenseAdditionalLength] = static_cast<std::uint8_t>(kSenseDataBytes - kSenseAdditionalLength - 1);
  sense[kSenseAsc] = asc;
}

// --- USB bulk-only transport: the command block wrapper (CBW, 31 bytes) ------------------------

inline constexpr std::size_t kCbwBytes = 31;
inline constexpr std::uint8_t kCbwSignature[4] = {'U', 'S', 'B', 'C'};
inline constexpr std::size_t kCbwTag = 4;                 // 4 bytes, echoed in the CSW
inline constexpr std::size_t kCbwDataTransferLength = 8;  // little-endian 32 bits
inline constexpr std::size_t kCbwFlags = 12;
inline constexpr std::size_t kCbwLun = 13;
inline constexpr std::size_t kCbwCbLength = 14;
inline constexpr std::size_t kCbwCb = 15;  // 16 bytes
inline constexpr std::uint8_t kCbwFlagDataIn = 0x80;
static_assert(kCbwCb + kCommandBlockBytes == kCbwBytes);

// The tag the library sends with every command.
inline constexpr std::uint8_t kLibraryTag[4] = {'O', 'V', 'R', 'A'};

// --- the command status wrapper (CSW, 13 bytes) ------------------------------------------------

inline constexpr std::size_t kCswBytes = 13;
inline constexpr std::uint8_t kCswSignature[4] = {'U', 'S', 'B', 'S'};
inline constexpr std::size_t kCswTag = 4;
inline constexpr std::size_t kCswDataResidue = 8;  // little-endian 32 bits
inline constexpr std::size_t kCswStatus = 12;
static_assert(kCswStatus + 1 == kCswBytes);

// --- the bridge's pipes ------------------------------------------------------------------------
// The bulk bridge names a pipe by its endpoint number minus one.

inline constexpr std::uint8_t kBulkOutEndpoint = 0x07;
inline constexpr std::uint8_t kBulkInEndpoint = 0x82;
constexpr std::uint8_t PipeOf(std::uint8_t endpoint) { return static_cast<std::uint8_t>((endpoint & 0x0F) - 1); }
inline constexpr std::uint8_t kBulkOutPipe = PipeOf(kBulkOutEndpoint);
inline constexpr std::uint8_t kBulkInPipe = PipeOf(kBulkInEndpoint);
static_assert(kBulkOutPipe == 6 && kBulkInPipe == 1);

}  // namespace wire
