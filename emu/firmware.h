// The display device's firmware, emulated: standard INQUIRY, the five vendor commands on a flash
// of erase units, the clock, a command log, erase-before-program checking and power cuts.
//
// Portable C++ (no host calls), so the same code runs behind the emulated pass-through host on
// Linux and inside the i686 hxbridge.dll under Wine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Shared with the library; by its path, so that every build of emu/ finds it.
#include "../src/device/wire.h"

namespace emu {

// The twelve big-endian words of the vendor inquiry response, by name.
struct Geometry {
  std::uint16_t ClusterSize = 512;
  std::uint16_t ClusterCount = 256;
  std::uint16_t Word2 = 0;
  std::uint16_t UnitSizeKB = 32;
  std::uint16_t UnitCount = 4;
  std::uint16_t FileTableSize = 16;
  std::uint16_t TableCluster = 0;
  std::uint16_t FirstDataCluster = 64;
  std::uint16_t PanelWidth = 320;
  std::uint16_t PanelHeight = 240;
  std::uint16_t Word10 = 0;
  std::uint16_t ProtectedNum = 0;

  std::array<std::uint8_t, 24> Encode() const;
  static Geometry Decode(const std::uint8_t response[24]);
  std::uint32_t UnitBytes() const { return std::uint32_t{UnitSizeKB} * 1024u; }
  std::uint64_t FlashBytes() const { return std::uint64_t{UnitBytes()} * UnitCount; }
};

// Standard INQUIRY data (36 bytes, SPC layout) for a direct-access device with this identity,
// each field space padded or cut to its width.
std::array<std::uint8_t, wire::kStandardInquiryBytes> MakeInquiryData(const std::string &vendor,
                                                                      const std::string &product,
                                                                      const std::string &revision = "1.00");

// One command as the firmware received it.
struct CommandRecord {
  enum Kind : std::uint8_t { kStandardInquiry, kVendor, kUnknown } kind = kVendor;
  // kVendor: the vendor opcode (byte 4 of the command block; also for an opcode the firmware
  // does not know). kUnknown: byte 0 of the command block. kStandardInquiry: 0.
  std::uint8_t opcode = 0;
  std::uint32_t param1 = 0;       // bytes 5-8, big-endian (unit number, or clock date bytes)
  std::uint32_t param2 = 0;       // bytes 9-12, big-endian (byte count, or clock time bytes)
  std::uint32_t data_length = 0;  // length of the data phase the host offered
  bool ok = true;                 // false when the firmware refused it (check condition)
};

// A unit programmed while it was not erased: real flash would corrupt it.
struct Violation {
  std::uint16_t unit;
  std::size_t command_index;  // index into Firmware::log
};

// The flash of a firmware that holds only what its commands reached: the bytes at an offset of
// the flash, read from wherever the rest is kept. False with the reason in *error.
using FlashReader =
    std::function<bool(std::uint64_t flash_offset, std::uint8_t *bytes, std::size_t length, std::string *error)>;

class Firmware {
 public:
  // The whole flash in `flash`, erased.
  explicit Firmware(const Geometry &geometry);
  // The flash kept elsewhere, read through `read`: a read command reads the bytes it returns
  // straight into the host's data, and a program reads its whole erase unit first and holds it,
  // so what a run costs follows what it touches, not the size of the flash. `flash` stays
  // empty; an erase holds its unit without reading it, and a unit programmed and written
  // through is let go: `read` must then give what `write_through` wrote.
  Firmware(const Geometry &geometry, FlashReader read);

  // Geometry answered to the vendor inquiry. raw_geometry may be set to any 24 bytes (fuzzing);
  // the flash keeps the size it was built with.
  Geometry geometry;
  std::array<std::uint8_t, 24> raw_geometry{};
  bool use_raw_geometry = false;

  // Standard INQUIRY data (36 bytes, SPC layout): vendor at 8-15, product at 16-31. A new
  // firmware identifies itself as the device ("OVRA", "Pelnavio Display").
  std::array<std::uint8_t, wire::kStandardInquiryBytes> inquiry_data{};
  void SetIdentity(const std::string &vendor, const std::string &product, const std::string &revision = "1.00");

  std::vector<std::uint8_t> flash;  // UnitCount x unit size, 0xFF when erased; empty on a reader
  // Per unit: erased and not programmed since. On a reader, known only for a unit erased or
  // programmed in this run.
  std::vector<bool> erased;
  std::array<std::uint8_t, 8> clock{};  // command bytes 5-12 of the last set-clock
  std::vector<CommandRecord> log;
  std::vector<Violation> violations;
  std::uint64_t flash_operations = 0;  // erases and programs carried out

  // Power: after this many flash operations (erases and programs) the device goes dead and
  // refuses every later command. 0 = never.
  std::uint64_t power_cut_after = 0;
  bool powered = true;

  // Faults of the device itself, as a worn or misbehaving one makes them: the Nth erase or write
  // from now (1 = the next) that `opcode` and `unit` match (unit -1: any) is
  //   kRefuse     refused with a check condition (illegal request, invalid field in the command
  //               block) and not carried out: an erase leaves the old bytes, a write stores none;
  //   kStoreOther reported good, but a write stores other bytes than the host sent and an erase
  //               leaves the old bytes in place;
  //   kShort      (writes) reported good, but only the first half of the data is programmed.
  // With `every`, every later match misbehaves too. Only kRefuse shows in the status; the other
  // two are found only by reading the flash back.
  enum class Fault : std::uint8_t { kNone, kRefuse, kStoreOther, kShort };
  void Misbehave(Fault fault, std::uint8_t opcode, unsigned nth, int unit = -1, bool every = false);
  unsigned faults_made = 0;  // commands that misbehaved so far

  // Fixed-format sense data of the last command refused (zero after a command that succeeded).
  std::array<std::uint8_t, wire::kSenseDataBytes> sense{};

  // Executes one command. data is the host's data area of data_length bytes: filled for a
  // data-in command, read for a data-out one. Returns false for a check condition (unknown
  // opcode, bad range, no power); *transferred receives the bytes moved.
  bool Execute(const std::uint8_t *cdb, std::size_t cdb_length, bool data_in, std::uint8_t *data,
               std::uint32_t data_length, std::uint32_t *transferred);

  // Expected data phase of a command block: direction (true = in) and length. False for an
  // unknown command.
  bool DataPhaseOf(const std::uint8_t *cdb, std::size_t cdb_length, bool *data_in, std::uint32_t *length) const;

  // Flash backed by a file (see image_file.h): writes the whole image there now, then writes
  // every erase, program, clock and identity change through. False when the file cannot be
  // written (backing_error says why; the firmware is then not attached).
  bool AttachFile(const std::string &path);
  std::string backing_path;   // set directly by OpenImage, whose file already holds the image
  std::string backing_error;  // the last write-through that failed, if any

  // Where the write-through goes instead of backing_path, when set: the bytes at this offset
  // of the image file (header included). False with the system's reason in *error.
  std::function<bool(std::uint64_t file_offset, const std::uint8_t *bytes, std::size_t length, std::string *error)>
      write_through;

  // Called after each command carried out, before its status goes back (the image's store
  // ends a transaction here). False fails the command as a write error, with the reason.
  std::function<bool(const CommandRecord &record, std::string *error)> after_command;

  // The command just executed could not write its change through, or could not read a unit
  // held elsewhere. The flash the device stands on failed under it, so the command fails in the
  // transport (a disk I/O error, a dropped status phase), where a host notices, not only in a
  // check condition it may never read.
  bool write_through_failed = false;

  std::uint32_t UnitBytes() const { return unit_bytes_; }
  std::uint16_t UnitCount() const { return unit_count_; }
  std::uint64_t FlashSize() const { return reader_ ? std::uint64_t{unit_bytes_} * unit_count_ : flash.size(); }
  // Bytes of the flash wherever they are held (a raw read of the disk). False, with
  // backing_error, when a unit could not be read.
  bool ReadFlash(std::uint64_t offset, std::uint8_t *bytes, std::size_t length);

 private:
  // The unit's bytes, read now when they are not yet held; null when that read failed.
  std::uint8_t *Unit(std::uint32_t unit);
  // `length` bytes of the unit from `within`, wherever they are, holding nothing new. False,
  // with backing_error, when they could not be read.
  bool ReadUnitPart(std::uint32_t unit, std::uint32_t within, std::uint8_t *bytes, std::size_t length);
  // Erases the unit and gives its bytes (all 0xFF) to write through. On a reader the unit is
  // then blank: erased, with nothing held for it until a command needs its bytes.
  const std::uint8_t *EraseUnit(std::uint32_t unit);
  bool Blank(std::uint32_t unit) const { return reader_ && blank_[unit]; }
  bool ErasedNow(std::uint32_t unit);
  bool Persist(std::uint32_t unit, std::uint32_t within, const std::uint8_t *bytes, std::uint32_t length);
  bool PersistHeader();
  bool WriteBack(std::uint64_t file_offset, const std::uint8_t *bytes, std::size_t length);
  bool FlashOperation();
  bool Refuse(CommandRecord record, std::uint8_t key, std::uint8_t asc);
  // The fault this erase or write must make, counting it against the armed one.
  Fault TakeFault(std::uint8_t opcode, std::uint32_t unit);
  struct ArmedFault {
    Fault fault = Fault::kNone;
    std::uint8_t opcode = 0;
    unsigned left = 0;  // matches to go before the fault; 1 = the next
    int unit = -1;
    bool every = false;
  } armed_;
  std::uint32_t unit_bytes_;
  std::uint16_t unit_count_;
  FlashReader reader_;
  std::unordered_map<std::uint32_t, std::unique_ptr<std::uint8_t[]>> units_;  // on a reader: those held
  std::vector<bool> erased_known_;                // on a reader: `erased` is known for the unit
  std::vector<bool> blank_;                       // on a reader: erased in this run, its bytes not held
  std::unique_ptr<std::uint8_t[]> erased_block_;  // one unit of 0xFF, an erase's write-through
};

}  // namespace emu
