// zolt on Windows: the device is whatever the library finds on the bus, and the tool is its own
// trace viewer, a hidden top-level window of the class and title the library looks for.
//
// The library sends each line with SendMessageA from this same thread, which calls the window
// procedure directly, so no message loop is needed. If another viewer is already open the
// library may find that one instead; the tool then sees no lines and says less about commits.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <utility>

#include "platform.h"

namespace zoltcli::platform {
namespace {

std::function<void(const std::string &)> &Sink() {
  static std::function<void(const std::string &)> sink;
  return sink;
}

LRESULT CALLBACK ViewerProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA && lparam != 0) {
    const auto *record = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
    const char *bytes = static_cast<const char *>(record->lpData);
    std::string text;
    for (DWORD i = 0; bytes != nullptr && i < record->cbData && bytes[i] != '\0'; ++i) text += bytes[i];
    if (Sink()) Sink()(text);
    return TRUE;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

bool UsesImage() { return false; }

bool AttachDevice(const std::string &, std::string *) { return true; }

std::string DeviceName() { return "the USB display device"; }

bool CanWrite(std::string *) { return true; }

bool KeptWrites(std::string *) { return true; }

std::optional<FlashLayout> KnownLayout() { return std::nullopt; }

bool ReceiveTrace(std::function<void(const std::string &line)> sink) {
  Sink() = std::move(sink);
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = ViewerProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = "TMainFrame";
  RegisterClassA(&window_class);
  // Top-level and never shown: FindWindowA does not see message-only windows.
  return CreateWindowExA(0, "TMainFrame", "TRACE Window", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                         nullptr) != nullptr;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void BinaryStdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace zoltcli::platform
