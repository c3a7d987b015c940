#include <cstring>

#include "device/device.h"
#include "frame/heap.h"
#include "frame/state.h"
#include "frame/trace.h"

namespace zolt {
namespace {

using wire::kBulkInEndpoint;
using wire::kBulkOutEndpoint;

// Both pipe wrappers give the count moved, or -1; 0 and negative results fail a phase.
bool PhaseFailed(std::int32_t result) { return result <= 0; }

// Entry points are resolved by name; the generic function pointer type is the neutral step
// between the system's FARPROC and the entry point's own type.
template <typename Fn>
Fn Resolve(const char *name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(win::GetProcAddress(g_state.BulkLibrary, name)));
}

std::int32_t PipeResult(std::uint8_t ok, std::uint32_t count) {
  if (ok == 0) return -1;
  return count > 0x7FFFFFFFu ? -1 : static_cast<std::int32_t>(count);
}

}  // namespace

bool USB_Open() {
  win::HMODULE previous = g_state.BulkLibrary;
  g_state.BulkLibrary = nullptr;
  g_state.USBTEST_OpenDevice = nullptr;
  g_state.USBTEST_CloseDevice = nullptr;
  g_state.USBTEST_BulkRead = nullptr;
  g_state.USBTEST_BulkWrite = nullptr;

  g_state.BulkLibrary = win::LoadLibraryA("hxbridge.dll");
  // Only one reference is ever held: the new load keeps the module in memory while the
  // earlier reference is given back.
  if (previous != nullptr) win::FreeLibrary(previous);
  if (g_state.BulkLibrary == nullptr) {
    Trace("hxbridge.dll NOT found!");
    return false;
  }

  g_state.USBTEST_OpenDevice = Resolve<UsbOpenDeviceFn>("USBTEST_OpenDevice");
  g_state.USBTEST_CloseDevice = Resolve<UsbCloseDeviceFn>("USBTEST_CloseDevice");
  g_state.USBTEST_BulkRead = Resolve<UsbBulkReadFn>("USBTEST_BulkRead");
  g_state.USBTEST_BulkWrite = Resolve<UsbBulkWriteFn>("USBTEST_BulkWrite");
  if (g_state.USBTEST_OpenDevice == nullptr || g_state.USBTEST_CloseDevice == nullptr ||
      g_state.USBTEST_BulkRead == nullptr || g_state.USBTEST_BulkWrite == nullptr) {
    Trace("hxbridge.dll error!");
    return false;
  }

  g_state.USBTEST_CloseDevice();
  return g_state.USBTEST_OpenDevice() != 0;
}

namespace {

bool BulkOpen() {
  if (USB_Open()) {
    Trace("USB_Open OK.");
    return true;
  }
  Trace("ZOLT1_GetDevice - USB_Open() Failed.");
  return false;
}

TransferResult BulkTransfer(win::HANDLE, const Transfer &request) { return BulkSequence(request); }

}  // namespace

const Transport kBulkTransport{BulkOpen, BulkTransfer, false};

std::int32_t USB_Pipe_Out(std::uint8_t endpoint, void *buffer, std::uint32_t length) {
  if (g_state.USBTEST_BulkWrite == nullptr) return -1;
  std::uint32_t count = 0;
  const std::uint8_t ok = g_state.USBTEST_BulkWrite(wire::PipeOf(endpoint), length, buffer, &count);
  return PipeResult(ok, count);
}

std::int32_t USB_Pipe_In(std::uint8_t endpoint, void *buffer, std::uint32_t length) {
  if (g_state.USBTEST_BulkRead == nullptr) return -1;
  std::uint32_t count = 0;
  const std::uint8_t ok = g_state.USBTEST_BulkRead(wire::PipeOf(endpoint), length, buffer, &count);
  return PipeResult(ok, count);
}

TransferResult BulkSequence(const Transfer &request) {
  const bool has_data = request.data != DataPhase::kNone;
  const bool data_in = request.data != DataPhase::kOut;
  const std::uint32_t data_length = request.data_length;
  std::uint8_t *temporary = nullptr;
  if (has_data) {
    temporary = static_cast<std::uint8_t *>(HeapAllocate(data_length));
    if (temporary == nullptr) return TransferFailed(FailedPhase::kBuffer);
    if (!data_in) std::memcpy(temporary, g_state.StagingRead(data_length), data_length);
  }

  std::uint8_t *cbw = g_state.CommandBlockWrapper;
  std::memset(cbw, 0, sizeof g_state.CommandBlockWrapper);
  std::memset(g_state.CommandStatusWrapper, 0, sizeof g_state.CommandStatusWrapper);
  std::memcpy(cbw, wire::kCbwSignature, sizeof wire::kCbwSignature);
  std::memcpy(cbw + wire::kCbwTag, wire::kLibraryTag, sizeof wire::kLibraryTag);
  wire::StoreLE32(cbw + wire::kCbwDataTransferLength, has_data ? data_length : 0);
  cbw[wire::kCbwFlags] = data_in ? wire::kCbwFlagDataIn : 0x00;
  cbw[wire::kCbwLun] = 0;
  cbw[wire::kCbwCbLength] = wire::kCommandBlockBytes;
  std::memcpy(cbw + wire::kCbwCb, g_state.CommandBlock, wire::kCommandBlockBytes);

  TransferResult result = TransferOk(0);
  if (PhaseFailed(USB_Pipe_Out(kBulkOutEndpoint, cbw, sizeof g_state.CommandBlockWrapper))) {
    result = TransferFailed(FailedPhase::kCommand);
  } else {
    bool short_phase = false;
    if (has_data) {
      std::int32_t moved = data_in ? USB_Pipe_In(kBulkInEndpoint, temporary, data_length)
                                   : USB_Pipe_Out(kBulkOutEndpoint, temporary, data_length);
      if (PhaseFailed(moved)) {
        result = TransferFailed(FailedPhase::kData);
      } else {
        result.delivered = static_cast<std::uint32_t>(moved);
        short_phase = result.delivered != data_length;
      }
    }
    // A short data phase is a finished one: the device moves on to its status wrapper and
    // must be given the chance to send it, or it would still be waiting to when the next
    // command wrapper arrives.
    if (result.ok &&
        PhaseFailed(USB_Pipe_In(kBulkInEndpoint, g_state.CommandStatusWrapper, sizeof g_state.CommandStatusWrapper)))
      result = TransferFailed(FailedPhase::kStatus, 0, result.delivered);
    // The part of the buffer that no transfer filled must never pass for device data.
    if (short_phase) result = TransferFailed(FailedPhase::kData, 0, result.delivered);
  }

  if (result.ok && has_data && data_in) std::memcpy(g_state.StagingWrite(data_length), temporary, data_length);
  HeapRelease(temporary);
  return result;
}

}  // namespace zolt
