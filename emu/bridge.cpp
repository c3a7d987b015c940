/*
 * Plays the device end of USB bulk-only transport for a host that calls BulkWrite and BulkRead. A
 * command starts with a 31-byte wrapper that AcceptCommand checks. The firmware then runs at once,
 * or, when the command takes data from the host, once FinishDataOut has all of it. Data and then a
 * 13-byte status go back through BulkRead, and phase_ holds the step reached, so calls out of
 * order are refused. Each pipe call first asks NextFault for an injected fault and ends with one
 * entry in pipes.
 */
#include "bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {
namespace {

constexpr std::uint32_t kCbwBytes = wire::kCbwBytes, kCswBytes = wire::kCswBytes;
constexpr std::uint8_t kFlagDataIn = wire::kCbwFlagDataIn;

std::string Hex2(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
  return text;
}

}  // namespace

// Arms a one-time failure counted from the next pipe call: after 5 calls, nth 1 stores 6, the
// number NextFault reaches when it counts that call. An nth of 0 disarms it.
void Bridge::FailPipe(unsigned nth) { fail_at_ = nth ? pipe_calls_ + nth : 0; }

void Bridge::ShortPipe(unsigned nth, std::uint32_t bytes) {
  short_at_ = nth ? pipe_calls_ + nth : 0;
  short_bytes_ = bytes;
}

// Counts the call before comparing, and clears a fault as it fires, so it hits one call. When both
// kinds are due on the same call the failure wins, and the short transfer's number is then already
// past.
Bridge::Injected Bridge::NextFault() {
  ++pipe_calls_;
  if (fail_at_ != 0 && pipe_calls_ == fail_at_) {
    fail_at_ = 0;
    return Injected::kFail;
  }
  if (short_at_ != 0 && pipe_calls_ == short_at_) {
    short_at_ = 0;
    return Injected::kShort;
  }
  return Injected::kNone;
}

std::uint8_t Bridge::OpenDevice() {
  ++open_calls;
  // Runs before the outcome is known, so even a failed open discards a transfer left half done.
  Abort();
  open = firmware && firmware->powered && !open_fails;
  return open ? 1 : 0;
}

void Bridge::CloseDevice() {
  ++close_calls;
  open = false;
  Abort();
}

void Bridge::Reset() {
  open_fails = false;
  open = false;
  open_calls = close_calls = 0;
  pipes.clear();
  protocol_errors.clear();
  // The armed faults are absolute call numbers, so they must be cleared together with the counter
  // they are compared with.
  pipe_calls_ = fail_at_ = short_at_ = 0;
  short_bytes_ = 0;
  Abort();
  std::memset(cbw_, 0, sizeof cbw_);
  data_.clear();
  data_done_ = expected_ = residue_ = 0;
  status_ = 0;
}

// A pipe call that completed: recorded, and its count given to the caller.
std::uint8_t Bridge::Finish(PipeRecord &record, std::uint32_t moved, std::uint32_t *count) {
  record.ok = true;
  record.moved = moved;
  if (count) *count = moved;
  // The record is moved away here, so anything it should show, such as the status bytes, must be
  // filled in before this call.
  pipes.push_back(std::move(record));
  return 1;
}

// A pipe call that an injected fault, a dead device, a stalled endpoint or a protocol error
// ends: nothing moves and the transfer state goes back to the command phase.
std::uint8_t Bridge::Drop(PipeRecord &record) {
  Abort();
  record.ok = false;
  pipes.push_back(std::move(record));
  return 0;
}

// For mistakes in the host's use of the protocol. Stalls and injected failures call Drop directly
// and leave no message in protocol_errors.
std::uint8_t Bridge::Refuse(PipeRecord &record, std::string message) {
  protocol_errors.push_back(std::move(message));
  return Drop(record);
}

// Makes every check before it stores the new command. A refusal has already recorded the call
// through Refuse. *accepted means only that the wrapper was valid: a command the firmware then
// fails is still accepted, and its failure shows in the status or as a stall.
void Bridge::AcceptCommand(const std::uint8_t *cbw, PipeRecord &record, bool *accepted) {
  *accepted = false;
  if (std::memcmp(cbw, wire::kCbwSignature, sizeof wire::kCbwSignature) != 0) {
    Refuse(record, "CBW signature is not USBC");
    return;
  }
  if (cbw[wire::kCbwLun] != 0) {
    Refuse(record, "bCBWLUN " + Hex2(cbw[wire::kCbwLun]) + ": the device has one logical unit, 0");
    return;
  }
  const std::uint8_t cb_length = cbw[wire::kCbwCbLength];
  if (cb_length < 1 || cb_length > 16) {
    Refuse(record, "bCBWCBLength " + std::to_string(cb_length) + " is outside 1..16");
    return;
  }
  const std::uint32_t host_length = wire::LoadLE32(cbw + wire::kCbwDataTransferLength);
  const std::uint8_t flags = cbw[wire::kCbwFlags];
  const std::uint8_t *cb = cbw + wire::kCbwCb;

  bool data_in = false;
  std::uint32_t length = 0;
  // For a command the firmware does not know there is no length or direction to compare, so the
  // checks below apply to known commands only.
  const bool known = firmware->DataPhaseOf(cb, cb_length, &data_in, &length);
  if (known && length == 0 && host_length != 0) {
    Refuse(record, "dCBWDataTransferLength " + std::to_string(host_length) + " for a command without data");
    return;
  }
  if (known && length != 0 && host_length != length) {
    Refuse(record, "dCBWDataTransferLength " + std::to_string(host_length) + " but the command moves " +
                       std::to_string(length) + " bytes");
    return;
  }
  // Without a data phase the flag means nothing; hosts commonly leave 0x80 there.
  if (known && length != 0 && flags != (data_in ? kFlagDataIn : 0)) {
    Refuse(record, "bmCBWFlags " + Hex2(flags) + " but the command's data phase is " + (data_in ? "in" : "out"));
    return;
  }

  // Kept because later calls need it: FinishDataOut takes the command block from this copy, and
  // the status read takes the tag.
  std::memcpy(cbw_, cbw, kCbwBytes);
  expected_ = host_length;
  data_.clear();
  data_done_ = 0;
  status_ = 0;
  residue_ = 0;
  stalled_ = false;
  *accepted = true;

  std::uint32_t moved = 0;
  if (!known) {
    // The firmware refuses it; with a data phase announced the device stalls that phase.
    firmware->Execute(cb, cb_length, (flags & kFlagDataIn) != 0, nullptr, host_length, &moved);
    status_ = 1;
    residue_ = host_length;
    if (host_length == 0) {
      phase_ = Phase::kStatus;
    } else {
      // The next pipe call in the announced direction finds the stall and is dropped, which ends
      // the command without a status read.
      stalled_ = true;
      phase_ = (flags & kFlagDataIn) ? Phase::kDataIn : Phase::kDataOut;
    }
    return;
  }
  if (length == 0) {
    status_ = firmware->Execute(cb, cb_length, false, nullptr, 0, &moved) ? 0 : 1;
    phase_ = Phase::kStatus;
  } else if (data_in) {
    data_.assign(length, 0);
    if (firmware->Execute(cb, cb_length, true, data_.data(), length, &moved)) {
      // expected_ keeps the announced length, so the gap becomes the residue: 36 announced and 20
      // produced leaves 16 once the host has read the 20.
      data_.resize(moved);  // less than announced: a short packet ends the phase early
    } else {
      data_.clear();
      stalled_ = true;
      status_ = 1;
      residue_ = length;
    }
    phase_ = Phase::kDataIn;
  } else {
    // Only makes room; the firmware does not see the command until the host has filled this
    // buffer.
    data_.assign(length, 0);
    phase_ = Phase::kDataOut;
  }
}

// Ends the data-out phase. A cut phase never reaches the firmware: with 512 bytes expected and 100
// received, the status is 1 and the residue 412.
void Bridge::FinishDataOut(bool complete) {
  if (complete) {
    std::uint32_t moved = 0;
    const bool ok = firmware->Execute(cbw_ + wire::kCbwCb, cbw_[wire::kCbwCbLength], false, data_.data(),
                                      static_cast<std::uint32_t>(data_.size()), &moved);
    status_ = ok ? 0 : 1;
    residue_ = ok ? 0 : expected_;
  } else {
    status_ = 1;
    residue_ = expected_ - data_done_;
  }
  phase_ = Phase::kStatus;
}

std::uint8_t Bridge::BulkWrite(std::uint8_t pipe, std::uint32_t length, const void *buffer, std::uint32_t *count) {
  const auto *bytes = static_cast<const std::uint8_t *>(buffer);
  PipeRecord record{true, pipe, length, 0, false, {}};
  // Only writes in the command phase keep their bytes in the record, at most one wrapper's worth;
  // data-out writes record just their lengths.
  if (phase_ == Phase::kCommand && bytes != nullptr) record.bytes.assign(bytes, bytes + std::min(length, kCbwBytes));
  auto finish = [&](std::uint32_t moved) { return Finish(record, moved, count); };

  // Taken before the other checks, so calls that are refused or meet a dead device also count
  // towards an armed fault.
  const Injected fault = NextFault();
  if (fault == Injected::kFail || Gone()) return Drop(record);
  if (bytes == nullptr && length != 0) return Refuse(record, "BulkWrite without a buffer");
  const std::uint32_t sent = fault == Injected::kShort ? std::min(length, short_bytes_) : length;

  switch (phase_) {
    case Phase::kCommand: {
      if (pipe != kBulkOutPipe) {
        return Refuse(record, "BulkWrite on pipe " + std::to_string(pipe) + " in the command phase");
      }
      if (length != kCbwBytes) return Refuse(record, "CBW of " + std::to_string(length) + " bytes, not 31");
      if (sent < kCbwBytes) {
        // The injected fault cut the wrapper; the device sees an invalid CBW and ignores it.
        protocol_errors.push_back("CBW cut to " + std::to_string(sent) + " bytes");
        // The call still succeeds, with the smaller count, and the phase stays at command, so the
        // host may send a new wrapper.
        return finish(sent);
      }
      bool accepted = false;
      AcceptCommand(bytes, record, &accepted);
      // On refusal the record has already been moved into pipes, so it must not be finished or
      // dropped again.
      return accepted ? finish(kCbwBytes) : 0;
    }
    case Phase::kDataOut: {
      if (pipe != kBulkOutPipe) {
        return Refuse(record, "BulkWrite on pipe " + std::to_string(pipe) + " in the data-out phase");
      }
      if (stalled_) return Drop(record);
      const std::uint32_t remaining = static_cast<std::uint32_t>(data_.size()) - data_done_;
      if (length > remaining) {
        return Refuse(record, "BulkWrite of " + std::to_string(length) + " bytes where " + std::to_string(remaining) +
                                  " remain of the data-out phase");
      }
      // A zero-length write may come with a null buffer, which memcpy must not be given.
      if (sent > 0) std::memcpy(data_.data() + data_done_, bytes, sent);
      data_done_ += sent;
      // The host may split the data over several writes; the command runs once, when the last byte
      // arrives. This test comes first, so a short fault that cuts nothing off the final write
      // still completes the phase.
      if (data_done_ == data_.size()) {
        FinishDataOut(true);
      } else if (fault == Injected::kShort) {
        FinishDataOut(false);
      }
      return finish(sent);
    }
    case Phase::kDataIn: return Refuse(record, "BulkWrite on pipe " + std::to_string(pipe) + " in the data-in phase");
    case Phase::kStatus: return Refuse(record, "BulkWrite on pipe " + std::to_string(pipe) + " in the status phase");
  }
  return Refuse(record, "BulkWrite in an unknown phase");
}

std::uint8_t Bridge::BulkRead(std::uint8_t pipe, std::uint32_t length, void *buffer, std::uint32_t *count) {
  auto *bytes = static_cast<std::uint8_t *>(buffer);
  PipeRecord record{false, pipe, length, 0, false, {}};
  auto finish = [&](std::uint32_t moved) { return Finish(record, moved, count); };

  const Injected fault = NextFault();
  if (fault == Injected::kFail || Gone()) return Drop(record);
  if (bytes == nullptr && length != 0) return Refuse(record, "BulkRead without a buffer");
  auto limit = [&](std::uint32_t n) { return fault == Injected::kShort ? std::min(n, short_bytes_) : n; };

  switch (phase_) {
    case Phase::kCommand: return Refuse(record, "BulkRead on pipe " + std::to_string(pipe) + " in the command phase");
    case Phase::kDataOut: return Refuse(record, "BulkRead on pipe " + std::to_string(pipe) + " in the data-out phase");
    case Phase::kDataIn: {
      if (pipe != kBulkInPipe) {
        return Refuse(record, "BulkRead on pipe " + std::to_string(pipe) + " in the data-in phase");
      }
      if (stalled_) return Drop(record);
      const std::uint32_t remaining = static_cast<std::uint32_t>(data_.size()) - data_done_;
      // Asking for more than remains is allowed and gives a smaller count, unlike BulkWrite, which
      // refuses the excess.
      const std::uint32_t moved = limit(std::min(length, remaining));
      if (moved > 0) std::memcpy(bytes, data_.data() + data_done_, moved);
      data_done_ += moved;
      // An injected short read ends the phase even with bytes left over; those count in the
      // residue and cannot be read later.
      if (data_done_ == data_.size() || fault == Injected::kShort) {
        residue_ = expected_ - data_done_;
        phase_ = Phase::kStatus;
      }
      return finish(moved);
    }
    case Phase::kStatus: {
      if (pipe != kBulkInPipe) {
        return Refuse(record, "BulkRead on pipe " + std::to_string(pipe) + " in the status phase");
      }
      if (length != kCswBytes) {
        return Refuse(record, "status read of " + std::to_string(length) + " bytes, not 13");
      }
      // The command's flash write failed under it: the device drops the status phase, which
      // is the failure a host sees (it never reads the status byte).
      if (firmware->write_through_failed) return Drop(record);
      std::uint8_t csw[kCswBytes]{};
      std::memcpy(csw, wire::kCswSignature, sizeof wire::kCswSignature);
      std::memcpy(csw + wire::kCswTag, cbw_ + wire::kCbwTag, 4);  // dCSWTag echoes dCBWTag
      wire::StoreLE32(csw + wire::kCswDataResidue, residue_);
      csw[wire::kCswStatus] = status_;
      const std::uint32_t moved = limit(kCswBytes);
      std::memcpy(bytes, csw, moved);
      // Holds what the host actually received, so a cut status is recorded cut.
      record.bytes.assign(csw, csw + moved);
      // Even a cut status finishes the command; its remaining bytes are not offered again.
      phase_ = Phase::kCommand;
      return finish(moved);
    }
  }
  return Refuse(record, "BulkRead in an unknown phase");
}

}  // namespace emu
