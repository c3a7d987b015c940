// The device side of the USB bulk-only bridge (hxbridge.dll): the four USBTEST_* entry points
// in front of a strict bulk-only transport device that checks every command block wrapper as a
// real device would, moves the data phase to or from the firmware and answers with a status
// wrapper that echoes the tag.
//
// Portable C++: the same code backs the emulated host on Linux and the i686 hxbridge.dll.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../src/device/wire.h"
#include "firmware.h"

namespace emu {

using wire::kBulkInPipe;
using wire::kBulkOutPipe;

// How the device behaves where the bulk-only standard leaves a choice, and what it does after
// a failure:
// - A wrapper or phase error (recorded in protocol_errors) fails the call like a stalled
//   endpoint. The bridge then recovers the way a host's reset recovery would, so the device is
//   back in the command phase for the next wrapper; the same holds after an injected failure.
// - A command the firmware refuses: without data the status wrapper reports it (status 1); with
//   a data-in phase the device stalls the first data read, which ends the command.
// - A short data-in phase ends the data phase early (a short packet): the status wrapper comes
//   next, with the residue. A short data-out phase also ends it; the firmware then never sees
//   the command and the status wrapper reports a failure.
// - A device that is not open, or whose firmware has lost power, fails every pipe call.
// - A command whose flash write could not be written through to the device's image fails its
//   status read.

// One pipe call as the bridge saw it.
struct PipeRecord {
  bool write;  // BulkWrite (true) or BulkRead
  std::uint8_t pipe;
  std::uint32_t length;
  std::uint32_t moved;              // count reported to the caller
  bool ok;                          // the entry point's result
  std::vector<std::uint8_t> bytes;  // a CBW or CSW as sent or returned (31 or 13 bytes), else empty
};

class Bridge {
 public:
  std::shared_ptr<Firmware> firmware;  // the device behind the bridge; none = nothing attached
  bool open_fails = false;             // USBTEST_OpenDevice answers false
  bool open = false;
  int open_calls = 0, close_calls = 0;

  std::vector<PipeRecord> pipes;             // every BulkRead and BulkWrite
  std::vector<std::string> protocol_errors;  // wrapper checks a real device would fail

  // Fault: the Nth pipe call from now (1 = the next) fails (result 0).
  void FailPipe(unsigned nth);
  // Fault: the Nth pipe call from now reports success but moves only `bytes` bytes.
  void ShortPipe(unsigned nth, std::uint32_t bytes);

  std::uint8_t OpenDevice();
  void CloseDevice();
  std::uint8_t BulkRead(std::uint8_t pipe, std::uint32_t length, void *buffer, std::uint32_t *count);
  std::uint8_t BulkWrite(std::uint8_t pipe, std::uint32_t length, const void *buffer, std::uint32_t *count);

  void Reset();  // detaches nothing; clears logs, faults and the transfer state

 private:
  enum class Phase { kCommand, kDataIn, kDataOut, kStatus };
  enum class Injected { kNone, kFail, kShort };
  Injected NextFault();
  std::uint8_t Refuse(PipeRecord &record, std::string message);
  std::uint8_t Finish(PipeRecord &record, std::uint32_t moved, std::uint32_t *count);
  std::uint8_t Drop(PipeRecord &record);
  void Abort() {
    phase_ = Phase::kCommand;
    stalled_ = false;
  }
  void AcceptCommand(const std::uint8_t *cbw, PipeRecord &record, bool *accepted);
  void FinishDataOut(bool complete);
  bool Gone() const { return !open || !firmware || !firmware->powered; }

  Phase phase_ = Phase::kCommand;
  unsigned pipe_calls_ = 0, fail_at_ = 0, short_at_ = 0;
  std::uint32_t short_bytes_ = 0;
  std::uint8_t cbw_[wire::kCbwBytes]{};
  std::vector<std::uint8_t> data_;  // the data phase: what the device sends, or has received
  std::uint32_t data_done_ = 0;     // bytes of data_ moved so far
  std::uint32_t expected_ = 0;      // dCBWDataTransferLength of the command in progress
  bool stalled_ = false;            // the data-in phase of a refused command
  std::uint8_t status_ = 0;
  std::uint32_t residue_ = 0;
};

}  // namespace emu
