#include "firmware.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "image_file.h"

namespace emu {
namespace {

using wire::kCbFirst;
using wire::kCbOpcode;
using wire::kCbSecond;
using wire::kInquiryCdbBytes;
using wire::kScsiInquiry;

// Sense keys and additional sense codes of the refusals.
constexpr std::uint8_t kNotReady = wire::kSenseKeyNotReady, kMediumError = 0x03,
                       kIllegalRequest = wire::kSenseKeyIllegalRequest;
constexpr std::uint8_t kAscLogicalUnitNotReady = 0x04, kAscWriteError = 0x0C, kAscReadError = 0x11,
                       kAscInvalidOpcode = 0x20, kAscOutOfRange = 0x21, kAscInvalidField = 0x24;

// Text longer than the field is cut without notice and no terminator is written: "Pelnavio
// Display" has 16 characters and fills the product field exactly.
void PutPadded(std::uint8_t *out, std::size_t width, const std::string &text) {
  std::memset(out, ' ', width);
  std::memcpy(out, text.data(), std::min(width, text.size()));
}

// The length is tested before the signature, and callers rely on this one check when they read the
// opcode and both parameters from the block.
bool IsVendor(const std::uint8_t *cdb, std::size_t length) {
  return length >= wire::kVendorCommandBytes &&
         std::memcmp(cdb, wire::kVendorSignature, sizeof wire::kVendorSignature) == 0;
}

}  // namespace

std::array<std::uint8_t, 24> Geometry::Encode() const {
  const std::uint16_t words[wire::kGeometryWords] = {ClusterSize, ClusterCount,  Word2,        UnitSizeKB,
                                                     UnitCount,   FileTableSize, TableCluster, FirstDataCluster,
                                                     PanelWidth,  PanelHeight,   Word10,       ProtectedNum};
  std::array<std::uint8_t, 24> out{};
  for (std::size_t i = 0; i < wire::kGeometryWords; ++i) wire::StoreBE16(out.data() + 2 * i, words[i]);
  return out;
}

// The inverse of Encode. No value is checked, so a response of zeros gives a geometry with a unit
// size of zero.
Geometry Geometry::Decode(const std::uint8_t response[24]) {
  auto word = [&](int i) { return wire::LoadBE16(response + 2 * i); };
  Geometry g;
  g.ClusterSize = word(0);
  g.ClusterCount = word(1);
  g.Word2 = word(2);
  g.UnitSizeKB = word(3);
  g.UnitCount = word(4);
  g.FileTableSize = word(5);
  g.TableCluster = word(6);
  g.FirstDataCluster = word(7);
  g.PanelWidth = word(8);
  g.PanelHeight = word(9);
  g.Word10 = word(10);
  g.ProtectedNum = word(11);
  return g;
}

std::array<std::uint8_t, wire::kStandardInquiryBytes> MakeInquiryData(const std::string &vendor,
                                                                      const std::string &product,
                                                                      const std::string &revision) {
  std::array<std::uint8_t, wire::kStandardInquiryBytes> data{};
  data[0] = 0x00;  // direct-access block device, connected
  data[1] = 0x80;  // removable medium, as USB mass storage reports itself
  data[2] = 0x02;  // version
  data[3] = 0x02;  // response data format
  data[4] = 31;    // additional length: bytes 5-35
  PutPadded(&data[wire::kInquiryVendorOffset], wire::kInquiryVendorBytes, vendor);
  PutPadded(&data[wire::kInquiryProductOffset], wire::kInquiryProductBytes, product);
  PutPadded(&data[wire::kInquiryRevisionOffset], wire::kInquiryRevisionBytes, revision);
  return data;
}

// The size of the flash is fixed here. With the default geometry it is 4 units of 32 x 1024 bytes,
// 131072 in all. Later changes to the public geometry alter the inquiry answer but not the bounds
// Execute checks.
Firmware::Firmware(const Geometry &geometry_in)
    : geometry(geometry_in), unit_bytes_(geometry_in.UnitBytes()), unit_count_(geometry_in.UnitCount) {
  raw_geometry = geometry.Encode();
  flash.assign(static_cast<std::size_t>(geometry.FlashBytes()), 0xFF);
  erased.assign(unit_count_, true);
  inquiry_data = MakeInquiryData("OVRA", "Pelnavio Display");
}

Firmware::Firmware(const Geometry &geometry_in, FlashReader read)
    : geometry(geometry_in),
      unit_bytes_(geometry_in.UnitBytes()),
      unit_count_(geometry_in.UnitCount),
      reader_(std::move(read)) {
  raw_geometry = geometry.Encode();
  // False here means "not yet known" rather than "programmed"; erased_known_ tells the two apart,
  // and ErasedNow settles the question at the first program.
  erased.assign(unit_count_, false);
  erased_known_.assign(unit_count_, false);
  blank_.assign(unit_count_, false);
  inquiry_data = MakeInquiryData("OVRA", "Pelnavio Display");
}

// The unit number must be below unit_count_, as nothing here checks it. On a reader the pointer is
// good until the unit's entry in units_ is dropped, which an erase or a written-through program
// does.
std::uint8_t *Firmware::Unit(std::uint32_t unit) {
  if (!reader_) return flash.data() + std::uint64_t{unit} * unit_bytes_;
  auto &held = units_[unit];
  if (held) return held.get();
  if (blank_[unit]) {
    held.reset(new std::uint8_t[unit_bytes_]);
    std::fill_n(held.get(), unit_bytes_, std::uint8_t{0xFF});
    // A unit is either blank or held, not both. From here on the block is the record of its
    // contents, so the flag has to go.
    blank_[unit] = false;
    return held.get();
  }
  // The read goes into a separate buffer that is handed over only on success, so a partly filled
  // block is not taken for the unit's contents.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[unit_bytes_]);
  std::string error;
  if (!reader_(std::uint64_t{unit} * unit_bytes_, bytes.get(), unit_bytes_, &error)) {
    // The lookup above created an empty entry; it is removed so that units_ lists held units
    // alone. A later call then tries the read again.
    units_.erase(unit);
    backing_error = error.empty() ? "cannot read erase unit " + std::to_string(unit) : error;
    write_through_failed = true;
    return nullptr;
  }
  held = std::move(bytes);
  return held.get();
}

// Without a reader the result points into the flash itself; with one it points to a block shared
// by all erased units, so callers must not write through it. The erased flag is left to Execute.
const std::uint8_t *Firmware::EraseUnit(std::uint32_t unit) {
  if (!reader_) {
    std::uint8_t *bytes = flash.data() + std::uint64_t{unit} * unit_bytes_;
    std::fill_n(bytes, unit_bytes_, std::uint8_t{0xFF});
    return bytes;
  }
  // Nothing is held for an erased unit until a command needs its bytes: the next program
  // usually covers it whole, and is then the only copy of it made.
  units_.erase(unit);
  // Marking the state as known keeps ErasedNow from asking the reader about a unit whose contents
  // were just replaced.
  blank_[unit] = true;
  erased_known_[unit] = true;
  if (!erased_block_) {
    erased_block_.reset(new std::uint8_t[unit_bytes_]);
    std::fill_n(erased_block_.get(), unit_bytes_, std::uint8_t{0xFF});
  }
  return erased_block_.get();
}

// Whether a unit is erased is worked out when it is first programmed, from that unit alone: a
// unit counts as erased when it reads erased, since what happened to it before is not recorded.
bool Firmware::ErasedNow(std::uint32_t unit) {
  if (reader_ && !erased_known_[unit]) {
    const std::uint8_t *bytes = Unit(unit);
    erased[unit] = bytes != nullptr &&
                   std::all_of(bytes, bytes + unit_bytes_, [](std::uint8_t b) { return b == 0xFF; });
    erased_known_[unit] = true;
  }
  return erased[unit];
}

bool Firmware::ReadFlash(std::uint64_t offset, std::uint8_t *bytes, std::size_t length) {
  if (offset > FlashSize() || length > FlashSize() - offset) return false;
  for (std::size_t done = 0; done < length;) {
    const std::uint64_t at = offset + done;
    const auto unit = static_cast<std::uint32_t>(at / unit_bytes_),
               within = static_cast<std::uint32_t>(at % unit_bytes_);
    const std::size_t n = std::min<std::uint64_t>(unit_bytes_ - within, length - done);
    if (!ReadUnitPart(unit, within, bytes + done, n)) return false;
    done += n;
  }
  return true;
}

// A read changes nothing, so a unit this run has not erased or programmed is read from where
// the flash is kept straight into the caller's bytes and not held: reading a large file then
// costs no copy of it here, and the image stays the one place its bytes are. Only what a
// command changed is held, and each read finds it first.
bool Firmware::ReadUnitPart(std::uint32_t unit, std::uint32_t within, std::uint8_t *bytes, std::size_t length) {
  if (!reader_) {
    std::memcpy(bytes, flash.data() + std::uint64_t{unit} * unit_bytes_ + within, length);
    return true;
  }
  if (const auto held = units_.find(unit); held != units_.end() && held->second) {
    std::memcpy(bytes, held->second.get() + within, length);
    return true;
  }
  if (blank_[unit]) {
    std::fill_n(bytes, length, std::uint8_t{0xFF});
    return true;
  }
  std::string error;
  if (reader_(std::uint64_t{unit} * unit_bytes_ + within, bytes, length, &error)) return true;
  backing_error = error.empty() ? "cannot read erase unit " + std::to_string(unit) : error;
  write_through_failed = true;
  return false;
}

void Firmware::SetIdentity(const std::string &vendor, const std::string &product, const std::string &revision) {
  inquiry_data = MakeInquiryData(vendor, product, revision);
  PersistHeader();
}

bool Firmware::DataPhaseOf(const std::uint8_t *cdb, std::size_t cdb_length, bool *data_in, std::uint32_t *length) const {
  if (cdb_length >= kInquiryCdbBytes && cdb[0] == kScsiInquiry) {
    *data_in = true;
    *length = cdb[wire::kInquiryAllocationLength];
    return true;
  }
  if (!IsVendor(cdb, cdb_length)) return false;
  const std::uint32_t count = wire::LoadBE32(cdb + kCbSecond);
  switch (cdb[kCbOpcode]) {
    case wire::kOpInquiry:
      *data_in = true;
      *length = wire::kInquiryResponseBytes;
      return true;
    case wire::kOpEraseUnit:
      *data_in = false;
      *length = 0;
      return true;
    case wire::kOpRead:
      *data_in = true;
      *length = count;
      return true;
    case wire::kOpWrite:
      *data_in = false;
      *length = count;
      return true;
    case wire::kOpSetRTC:
      *data_in = false;
      *length = 0;
      return true;
    default: return false;
  }
}

// Returns false so that Execute can refuse and leave in one statement. It undoes nothing: changes
// a command made before it failed stay in memory.
bool Firmware::Refuse(CommandRecord record, std::uint8_t key, std::uint8_t asc) {
  wire::StoreFixedSense(sense.data(), key, asc);
  record.ok = false;
  log.push_back(record);
  return false;
}

void Firmware::Misbehave(Fault fault, std::uint8_t opcode, unsigned nth, int unit, bool every) {
  armed_ = {fault, opcode, nth, unit, every};
}

Firmware::Fault Firmware::TakeFault(std::uint8_t opcode, std::uint32_t unit) {
  if (armed_.fault == Fault::kNone || armed_.opcode != opcode) return Fault::kNone;
  if (armed_.unit >= 0 && static_cast<std::uint32_t>(armed_.unit) != unit) return Fault::kNone;
  if (armed_.left > 1) {
    --armed_.left;
    return Fault::kNone;
  }
  const Fault fault = armed_.fault;
  if (!armed_.every) armed_.fault = Fault::kNone;
  ++faults_made;
  return fault;
}

bool Firmware::Execute(const std::uint8_t *cdb, std::size_t cdb_length, bool data_in, std::uint8_t *data,
                       std::uint32_t data_length, std::uint32_t *transferred) {
  if (transferred) *transferred = 0;
  write_through_failed = false;
  CommandRecord record;
  record.data_length = data_length;
  if (cdb_length >= kInquiryCdbBytes && cdb[0] == kScsiInquiry) {
    record.kind = CommandRecord::kStandardInquiry;
  } else if (IsVendor(cdb, cdb_length)) {
    record.kind = CommandRecord::kVendor;
    record.opcode = cdb[kCbOpcode];
    record.param1 = wire::LoadBE32(cdb + kCbFirst);
    record.param2 = wire::LoadBE32(cdb + kCbSecond);
  } else {
    record.kind = CommandRecord::kUnknown;
    record.opcode = cdb_length > 0 ? cdb[0] : 0;
  }

  if (!powered) return Refuse(record, kNotReady, kAscLogicalUnitNotReady);
  if (record.kind == CommandRecord::kUnknown) return Refuse(record, kIllegalRequest, kAscInvalidOpcode);

  bool expect_in = false;
  std::uint32_t expect_length = 0;
  if (!DataPhaseOf(cdb, cdb_length, &expect_in, &expect_length)) {
    return Refuse(record, kIllegalRequest, kAscInvalidOpcode);
  }

  if (record.kind == CommandRecord::kStandardInquiry) {
    // Only page 0 exists; the allocation length may cut the data, the host's buffer too.
    if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) return Refuse(record, kIllegalRequest, kAscInvalidField);
    const std::uint32_t moved = std::min<std::uint32_t>({wire::kStandardInquiryBytes, expect_length, data_length});
    if (moved > 0 && (!data_in || data == nullptr)) return Refuse(record, kIllegalRequest, kAscInvalidField);
    if (moved > 0) std::memcpy(data, inquiry_data.data(), moved);
    if (transferred) *transferred = moved;
    sense.fill(0);
    log.push_back(record);
    return true;
  }

  // A vendor command runs only when the host offers exactly the data phase it has.
  if (data_length != expect_length || (expect_length > 0 && (data_in != expect_in || data == nullptr))) {
    return Refuse(record, kIllegalRequest, kAscInvalidField);
  }

  const std::uint16_t unit = static_cast<std::uint16_t>(record.param1 & 0xFFFF);
  const std::uint32_t count = record.param2;
  const std::uint64_t offset = std::uint64_t{unit} * unit_bytes_;
  const bool in_flash = count > 0 && offset + count <= FlashSize() && unit_bytes_ != 0;
  const std::uint32_t first = unit;
  const std::uint32_t last = in_flash ? static_cast<std::uint32_t>((offset + count - 1) / unit_bytes_) : 0;
  std::uint32_t moved = 0;
  // What a misbehaving write programs instead of the host's bytes.
  std::vector<std::uint8_t> other;
  std::uint32_t programmed = count;
  const Fault fault = in_flash && (record.opcode == wire::kOpEraseUnit || record.opcode == wire::kOpWrite)
                          ? TakeFault(record.opcode, first)
                          : Fault::kNone;
  if (fault == Fault::kRefuse) return Refuse(record, kIllegalRequest, kAscInvalidField);
  if (record.opcode == wire::kOpWrite && fault == Fault::kStoreOther) {
    other.assign(data, data + count);
    for (std::size_t i = 0; i < other.size(); i += 509) other[i] = static_cast<std::uint8_t>(other[i] ^ 0x5A);
    data = other.data();
  }
  if (record.opcode == wire::kOpWrite && fault == Fault::kShort) programmed = count / 2;

  switch (record.opcode) {
    case wire::kOpInquiry: {
      const auto response = use_raw_geometry ? raw_geometry : geometry.Encode();
      std::memcpy(data, response.data(), response.size());
      moved = wire::kInquiryResponseBytes;
      break;
    }
    case wire::kOpEraseUnit: {
      if (!in_flash || count % unit_bytes_ != 0) {
        return Refuse(record, kIllegalRequest, kAscOutOfRange);
      }
      if (fault == Fault::kStoreOther) break;  // reported good, old bytes left
      for (std::uint32_t u = first; u <= last; ++u) {
        const std::uint8_t *bytes = EraseUnit(u);
        erased[u] = true;
        if (!Persist(u, 0, bytes, unit_bytes_)) return Refuse(record, kMediumError, kAscWriteError);
      }
      FlashOperation();
      break;
    }
    case wire::kOpRead: {
      if (!in_flash) return Refuse(record, kIllegalRequest, kAscOutOfRange);
      if (!ReadFlash(offset, data, count)) return Refuse(record, kMediumError, kAscReadError);
      moved = count;
      break;
    }
    case wire::kOpWrite: {
      if (!in_flash) return Refuse(record, kIllegalRequest, kAscOutOfRange);
      for (std::uint32_t u = first; u <= last; ++u) {
        if (!Blank(u) && Unit(u) == nullptr) return Refuse(record, kMediumError, kAscReadError);
      }
      for (std::uint32_t u = first; u <= last; ++u) {
        if (!ErasedNow(u)) violations.push_back({static_cast<std::uint16_t>(u), log.size()});
        erased[u] = false;
      }
      // Programming can only clear bits: over bytes that were not erased the result is the AND
      // of old and new, which is how real flash corrupts.
      for (std::uint64_t at = offset; at < offset + programmed;) {
        const auto u = static_cast<std::uint32_t>(at / unit_bytes_),
                   within = static_cast<std::uint32_t>(at % unit_bytes_);
        const auto n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(unit_bytes_ - within, offset + programmed - at));
        const std::uint8_t *source = data + (at - offset);
        at += n;
        // A unit erased in this run and now programmed whole holds exactly the host's bytes,
        // and is let go once written through: those bytes go to the image as they are.
        if (Blank(u) && n == unit_bytes_ && write_through) {
          blank_[u] = false;
          if (Persist(u, 0, source, n)) continue;
          // Held as a program that failed to write through leaves it.
          units_[u].reset(new std::uint8_t[unit_bytes_]);
          std::memcpy(units_[u].get(), source, n);
          return Refuse(record, kMediumError, kAscWriteError);
        }
        std::uint8_t *target = Unit(u) + within;
        for (std::uint32_t i = 0; i < n; ++i) target[i] &= source[i];
        if (!Persist(u, within, target, n)) return Refuse(record, kMediumError, kAscWriteError);
      }
      // What a program leaves is in the image now, and a unit is programmed once between erases:
      // the next erase takes the same block back, so a large file costs one unit of memory here.
      if (reader_ && write_through) {
        for (std::uint32_t u = first; u <= last; ++u) units_.erase(u);
      }
      moved = programmed;
      FlashOperation();
      break;
    }
    case wire::kOpSetRTC:
      std::memcpy(clock.data(), cdb + kCbFirst, clock.size());
      if (!PersistHeader()) return Refuse(record, kMediumError, kAscWriteError);
      break;
    default: return Refuse(record, kIllegalRequest, kAscInvalidOpcode);
  }
  if (after_command) {
    std::string error;
    if (!after_command(record, &error)) {
      backing_error = error;
      write_through_failed = true;
      return Refuse(record, kMediumError, kAscWriteError);
    }
  }
  if (transferred) *transferred = moved;
  sense.fill(0);
  log.push_back(record);
  return true;
}

bool Firmware::FlashOperation() {
  ++flash_operations;
  // The operation that reaches the limit completes; the power goes right after it.
  if (power_cut_after != 0 && flash_operations >= power_cut_after) powered = false;
  return powered;
}

// write_through takes precedence over backing_path; with neither set the change lives in memory
// alone and counts as success. Offsets are those of the image file, header included.
bool Firmware::WriteBack(std::uint64_t file_offset, const std::uint8_t *bytes, std::size_t length) {
  if (write_through) {
    std::string error;
    if (write_through(file_offset, bytes, length, &error)) return true;
    backing_error = error;
    write_through_failed = true;
    return false;
  }
  if (backing_path.empty()) return true;
  // Opening for both input and output keeps the existing contents and fails if the file is
  // missing. The flush comes before the final test so that an error in writing buffered bytes is
  // noticed.
  std::fstream file(backing_path, std::ios::in | std::ios::out | std::ios::binary);
  if (file) {
    file.seekp(static_cast<std::streamoff>(file_offset));
    file.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(length));
    file.flush();
  }
  if (file) return true;
  backing_error = "cannot write through to " + backing_path;
  write_through_failed = true;
  return false;
}

bool Firmware::Persist(std::uint32_t unit, std::uint32_t within, const std::uint8_t *bytes, std::uint32_t length) {
  // Units follow the header without gaps: byte 16 of unit 2 lies 65552 bytes past the header when
  // units are 32768 bytes.
  return WriteBack(kImageHeaderBytes + std::uint64_t{unit} * unit_bytes_ + within, bytes, length);
}

bool Firmware::PersistHeader() {
  // Only the fields a command or SetIdentity changes: the stored geometry describes the flash
  // and stays as AttachFile or CreateImage wrote it.
  const auto header = ImageHeader(*this);
  return WriteBack(kImageVendorOffset, header.data() + kImageVendorOffset, kImageHeaderBytes - kImageVendorOffset);
}

// The file is emptied at once, but backing_path is set only after everything is written, so a
// failure leaves any earlier attachment in force.
bool Firmware::AttachFile(const std::string &path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const auto header = ImageHeader(*this);
  file.write(reinterpret_cast<const char *>(header.data()), static_cast<std::streamsize>(header.size()));
  for (std::uint32_t u = 0; u < unit_count_ && file; ++u) {
    // On a reader this leaves every unit held in memory, blank ones included. When a read fails,
    // Unit has already set backing_error.
    const std::uint8_t *bytes = Unit(u);
    if (bytes == nullptr) return false;
    file.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(unit_bytes_));
  }
  file.flush();
  if (!file) {
    backing_error = "cannot write image " + path;
    return false;
  }
  backing_path = path;
  backing_error.clear();
  return true;
}

}  // namespace emu
