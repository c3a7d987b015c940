#include <cstring>

#include "device/device.h"
#include "frame/state.h"
#include "frame/trace.h"

namespace zolt {

bool PassThrough(win::HANDLE device, const std::uint8_t *cdb, const PassThroughRow &row, win::DWORD *error) {
  std::uint8_t *area = g_state.PassThroughRequest;
  if (row.clear_area) std::memset(area, 0, kRequestBytes);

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
                           &g_state.BytesReturned, nullptr) != 0)
    return true;
  *error = win::GetLastError();
  return false;
}

std::uint32_t PassThroughDelivered() {
  win::SCSI_PASS_THROUGH header;
  std::memcpy(&header, g_state.PassThroughRequest, sizeof header);
  return header.DataTransferLength;
}

bool device_inquiry(win::HANDLE device) {
  // Page 0, the allocation length in byte 4.
  static constexpr std::uint8_t kInquiryCdb[wire::kCommandBlockBytes] = {wire::kScsiInquiry, 0, 0, 0,
                                                                         kStandardInquiryBytes, 0};
  static_assert(wire::kInquiryAllocationLength == 4);
  static constexpr PassThroughRow kRow{true, wire::kInquiryCdbBytes, SCSI_IOCTL_DATA_IN, kStandardInquiryBytes, 10};
  win::DWORD error = 0;
  if (PassThrough(device, kInquiryCdb, kRow, &error)) return true;
  Trace("device_inquiry failed. Error=%u\n", error);
  FormatLastError(error);
  return false;
}

}  // namespace zolt
