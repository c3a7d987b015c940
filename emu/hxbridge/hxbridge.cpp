// hxbridge.dll for i686 Windows: the USB bulk bridge's four entry points in front of the emulated
// device, whose flash lives in a device image file (emu/image_file.h) and is written through to
// it, so what one process commits the next one finds.
//
// Which image: the file named by the environment variable ZOLT_BRIDGE_IMAGE when it is set and
// not empty, otherwise hxbridge.img in the directory that holds this DLL. The variable is read
// from the process environment at each USBTEST_OpenDevice until an image has been opened, so a
// program may set it with SetEnvironmentVariableA after it started. A missing or malformed image
// is a device that is not plugged in: USBTEST_OpenDevice answers 0, and tries again next time.
//
// Built with HXBRIDGE_OMIT_BULKWRITE it lacks USBTEST_BulkWrite, as a broken or foreign bridge
// would; that build's .def leaves the name out.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bridge.h"
#include "hxbridge_status.h"
#include "image_file.h"

namespace {

HMODULE g_module = nullptr;
emu::Bridge g_bridge;
HxBridgeStatus g_status{};  // counters and texts; the log itself stays in the firmware

void Remember(char *field, std::size_t size, const std::string &text) {
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

void NoteError(const std::string &text) {
  if (g_status.error[0] == '\0') Remember(g_status.error, sizeof g_status.error, text);
}

void NoteOpenClose(char what) {
  std::size_t n = std::strlen(g_status.open_close);
  if (n + 1 < sizeof g_status.open_close) g_status.open_close[n] = what;
}

std::string ImagePath() {
  char value[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("ZOLT_BRIDGE_IMAGE", value, sizeof value);
  if (length > 0 && length < sizeof value) return value;

  char module[MAX_PATH];
  length = GetModuleFileNameA(g_module, module, sizeof module);
  if (length == 0 || length >= sizeof module) return "hxbridge.img";
  std::string path(module, length);
  const std::size_t slash = path.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "hxbridge.img";
}

// The firmware comes from the image once; later opens find it attached, as a device that stays
// plugged in between a close and an open.
bool Attach() {
  if (g_bridge.firmware) return true;
  const std::string path = ImagePath();
  Remember(g_status.image, sizeof g_status.image, path);
  std::string error;
  std::unique_ptr<emu::Firmware> firmware = emu::OpenImage(path, &error);
  if (!firmware) {
    NoteError(error);
    return false;
  }
  g_bridge.firmware = std::move(firmware);
  return true;
}

// Everything the bridge records about a pipe call that went wrong, folded into the counters.
std::uint8_t Count(std::uint8_t ok) {
  ++g_status.pipe_calls;
  if (!ok) ++g_status.failed_pipe_calls;
  if (!g_bridge.protocol_errors.empty()) {
    g_status.protocol_errors += static_cast<std::uint32_t>(g_bridge.protocol_errors.size());
    NoteError(g_bridge.protocol_errors.front());
    g_bridge.protocol_errors.clear();
  }
  if (g_bridge.firmware && !g_bridge.firmware->backing_error.empty()) NoteError(g_bridge.firmware->backing_error);
  // Past calls stay in the firmware's log; the bridge's own pipe records would only grow.
  g_bridge.pipes.clear();
  return ok;
}

}  // namespace

extern "C" {

// No C++ exception may leave an entry point: the caller is C code across a DLL boundary, and
// an image too large for memory is a device that does not open.
std::uint8_t __cdecl USBTEST_OpenDevice(void) {
  ++g_status.open_calls;
  NoteOpenClose('O');
  try {
    if (!Attach()) return 0;
    return g_bridge.OpenDevice();
  } catch (const std::bad_alloc &) {
    NoteError("out of memory opening the device image");
    return 0;
  }
}

std::uint8_t __cdecl USBTEST_CloseDevice(void) {
  ++g_status.close_calls;
  NoteOpenClose('C');
  g_bridge.CloseDevice();
  return 1;
}

std::uint8_t __cdecl USBTEST_BulkRead(std::uint8_t pipe, std::uint32_t length, void *buffer, std::uint32_t *count) {
  try {
    return Count(g_bridge.BulkRead(pipe, length, buffer, count));
  } catch (const std::bad_alloc &) {
    NoteError("out of memory in a bulk read");
    return Count(0);
  }
}

#if !defined(HXBRIDGE_OMIT_BULKWRITE)
std::uint8_t __cdecl USBTEST_BulkWrite(std::uint8_t pipe, std::uint32_t length, void *buffer, std::uint32_t *count) {
  try {
    return Count(g_bridge.BulkWrite(pipe, length, buffer, count));
  } catch (const std::bad_alloc &) {
    NoteError("out of memory in a bulk write");
    return Count(0);
  }
}
#endif

std::uint8_t __cdecl HXBRIDGE_Status(HxBridgeStatus *status) {
  if (status == nullptr) return 0;
  g_status.violations = g_bridge.firmware ? static_cast<std::uint32_t>(g_bridge.firmware->violations.size()) : 0;
  g_status.commands = g_bridge.firmware ? static_cast<std::uint32_t>(g_bridge.firmware->log.size()) : 0;
  *status = g_status;
  return 1;
}

std::uint8_t __cdecl HXBRIDGE_Command(std::uint32_t index, HxBridgeCommand *command) {
  if (command == nullptr || !g_bridge.firmware || index >= g_bridge.firmware->log.size()) return 0;
  const emu::CommandRecord &record = g_bridge.firmware->log[index];
  command->kind = record.kind == emu::CommandRecord::kStandardInquiry ? 0
                  : record.kind == emu::CommandRecord::kVendor        ? 1
                                                                      : 2;
  command->opcode = record.opcode;
  command->ok = record.ok ? 1 : 0;
  command->reserved = 0;
  command->param1 = record.param1;
  command->param2 = record.param2;
  return 1;
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = module;
  return TRUE;
}

}  // extern "C"
