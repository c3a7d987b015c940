// The device link: the five vendor commands, the two transports that carry them, and the
// standard INQUIRY with which discovery recognises the device.
#pragma once

#include <cstdint>

#include "device/transport.h"
#include "device/wire.h"
#include "win/win.h"

namespace zolt {

using wire::kInquiryResponseBytes;
using wire::kOpEraseUnit;
using wire::kOpInquiry;
using wire::kOpRead;
using wire::kOpSetRTC;
using wire::kOpWrite;
using wire::kStandardInquiryBytes;

// Vendor commands, on the transport chosen at load. `device` is the pass-through handle; the
// bulk transport ignores it. The unit commands move `count` erase units of `unit_size_kb` KiB
// each: the size of a unit is the caller's to know (the image's, once one exists).
bool Dev_Inquiry(win::HANDLE device);
bool Dev_EraseUnit(win::HANDLE device, std::uint16_t unit, std::int32_t count, std::uint16_t unit_size_kb);
bool Dev_Read(win::HANDLE device, std::uint16_t unit, std::int32_t count, std::uint16_t unit_size_kb);
bool Dev_Write(win::HANDLE device, std::uint16_t unit, std::int32_t count, std::uint16_t unit_size_kb);
bool Dev_SetRTC(win::HANDLE device, std::uint32_t date, std::uint32_t time);
// The standard INQUIRY with which discovery recognises the device; pass-through only.
bool device_inquiry(win::HANDLE device);

// Pass-through transport.
struct PassThroughRow {
  bool clear_area;
  std::uint8_t cdb_length;
  std::uint8_t data_in;
  std::uint32_t transfer_length;
  std::uint32_t timeout_seconds;
};
// Issues one request with `cdb` (16 bytes). A refused request gives GetLastError's code; one
// that went through gives the data bytes the port reports moved (it writes them back into the
// header, fewer on an underrun).
TransferResult PassThrough(win::HANDLE device, const std::uint8_t *cdb, const PassThroughRow &row);
// Tries the physical drives, then the volumes behind C:, for the device (its open function).
bool PassThroughDiscovery();

// Bulk transport.
bool USB_Open();
std::int32_t USB_Pipe_Out(std::uint8_t endpoint, void *buffer, std::uint32_t length);
std::int32_t USB_Pipe_In(std::uint8_t endpoint, void *buffer, std::uint32_t length);
// One command wrapper, data phase and status wrapper through the bridge.
TransferResult BulkSequence(const Transfer &request);

// The bodies of the device link's exports (src/api/exports.cpp). The two ...Call functions
// are the exported forms of a command: its opening lines, then the command on the device of
// the last discovery.
bool Dev_GetDevice();
bool Dev_InquiryCall();
bool Dev_SetRTCCall(std::uint32_t date, std::uint32_t time);
std::uint16_t Dev_GetProtNum();
void Dev_GetWH(std::uint16_t *width, std::uint16_t *height);

}  // namespace zolt
