#include <cstring>

#include "device/device.h"
#include "frame/state.h"
#include "frame/trace.h"

namespace zolt {
namespace {

constexpr std::uint32_t kTimeoutSeconds = 5;

TransferResult PassThroughTransfer(win::HANDLE device, const Transfer &request) {
  // Only a write's data comes from StagingBuffer; every other request starts on a clear area.
  const PassThroughRow row{
      request.data != DataPhase::kOut, wire::kCommandBlockBytes,
      static_cast<std::uint8_t>(request.data == DataPhase::kIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT),
      request.data_length, kTimeoutSeconds};
  return PassThrough(device, g_state.CommandBlock, row);
}

}  // namespace

const Transport kPassThroughTransport{PassThroughDiscovery, PassThroughTransfer, true};

TransferResult PassThrough(win::HANDLE device, const std::uint8_t *cdb, const PassThroughRow &row) {
  std::uint8_t *area = g_state.PassThroughRequest;
  const bool receives = row.data_in == SCSI_IOCTL_DATA_IN;
  if (row.clear_area) {
    // The header and the sense area now; StagingBuffer reads as zero from here on, and its
    // zeros are made only where something reads it before it is written (state.h). What the
    // device is sent is the header and a data-out phase, so it sees the same bytes either way.
    std::memset(area, 0, kStagingOffset);
    g_state.StagingZeroFrom = 0;
  }
  // A data-out phase goes as StagingBuffer reads.
  if (!receives) g_state.StagingRead(row.transfer_length);

  // Read the header back first: a request that does not clear the area keeps the status and
  // address bytes the previous one left.
  win::SCSI_PASS_THROUGH header;
  std::memcpy(&header, area, sizeof header);
  header.Length = sizeof(win::SCSI_PASS_THROUGH);
  header.SenseInfoLength = kSenseBytes;
  header.SenseInfoOffset = kSenseOffset;
  header.DataBufferOffset = kStagingOffset;
  header.CdbLength = row.cdb_length;
  header.DataIn = row.data_in;
  header.DataTransferLength = row.transfer_length;
  header.TimeOutValue = row.timeout_seconds;
  std::memcpy(header.Cdb, cdb, sizeof header.Cdb);
  std::memcpy(area, &header, sizeof header);

  if (win::DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, area, kRequestBytes, area, kRequestBytes,
                           &g_state.BytesReturned, nullptr) == 0)
    return TransferFailed(FailedPhase::kRequest, win::GetLastError());
  std::memcpy(&header, area, sizeof header);
  // The bytes of a reply are the port's; the rest of the range asked for still reads as zero.
  if (receives) {
    const std::size_t delivered = header.DataTransferLength < row.transfer_length ? header.DataTransferLength
                                                                                  : row.transfer_length;
    if (g_state.StagingZeroFrom < delivered) g_state.StagingZeroFrom = delivered;
  }
  return TransferOk(header.DataTransferLength);
}

}  // namespace zolt
