// The transport: how a vendor command reaches the device. Chosen once at load (SelectTransport)
// from the platform, as one of two tables: SCSI pass-through on a disk handle (the NT family)
// or the bulk-only sequence through the bulk bridge (Win32s and the Windows 95 family).
//
// Every transfer gives one result record, whatever carried it, so that a command states its
// outcome in one place (src/device/commands.cpp) and never asks which transport it is on.
#pragma once

#include <cstdint>

#include "win/win.h"

namespace zolt {

enum class DataPhase : std::uint8_t { kNone, kIn, kOut };

// What a command asks the transport to move: g_state.CommandBlock, then a data phase through
// StagingBuffer.
struct Transfer {
  DataPhase data;
  std::uint32_t data_length;  // bytes of the data phase; 0 without one
};

// Where a transfer stopped.
enum class FailedPhase : std::uint8_t {
  kNone,     // it did not: the transfer succeeded
  kRequest,  // the system refused the pass-through request; the record's error holds its code
  kBuffer,   // no transfer buffer was to be had; nothing was sent
  kCommand,  // the command wrapper did not go out
  kData,     // the data phase failed, or moved fewer bytes than it announced
  kStatus,   // the status wrapper did not come back
};

struct TransferResult {
  bool ok;
  win::DWORD error;  // the system's error code of a kRequest failure, else 0
  FailedPhase failed;
  std::uint32_t delivered;  // data bytes the transfer reports moved
};

inline TransferResult TransferOk(std::uint32_t delivered) { return {true, 0, FailedPhase::kNone, delivered}; }
inline TransferResult TransferFailed(FailedPhase phase, win::DWORD error = 0, std::uint32_t delivered = 0) {
  return {false, error, phase, delivered};
}

struct Transport {
  // Finds and opens the device, with discovery's trace lines (the body of ZOLT1_GetDevice).
  bool (*open)();
  // Carries one command. `device` is the handle discovery opened; the bulk transport, whose
  // device is the bridge's, ignores it.
  TransferResult (*transfer)(win::HANDLE device, const Transfer &request);
  // Commands on this transport trace their opening and success lines too; on the other one
  // they are silent unless they fail.
  bool narrates;
};

extern const Transport kPassThroughTransport;
extern const Transport kBulkTransport;

// Picks the table from the Windows version the platform reports, once at load.
void SelectTransport();

}  // namespace zolt
