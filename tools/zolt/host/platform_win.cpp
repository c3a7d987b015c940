// zolt on Windows: the device is whatever the library finds on the bus, and the tool is its own
// trace viewer, a hidden top-level window of the class and title the library looks for.
//
// The library sends each line with SendMessageA from this same thread, which calls the window
// procedure directly, so no message loop is needed. If another viewer is already open the
// library may find that one instead; the tool then sees no lines and says less about commits.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <utility>

#include "command.h"
#include "platform.h"
#include "system.h"

namespace zoltcli::platform {
namespace {

std::function<void(const std::string &)> &Sink() {
  static std::function<void(const std::string &)> sink;
  return sink;
}

LRESULT CALLBACK ViewerProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Lines this tool's library sends come by a direct call on this thread. A line sent from
  // another process (the library of a zolt waiting for this one, as it loads) is not ours: it
  // is answered and dropped.
  if (message == WM_COPYDATA && InSendMessage()) return TRUE;
  if (message == WM_COPYDATA && lparam != 0) {
    const auto *record = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
    const char *bytes = static_cast<const char *>(record->lpData);
    std::string text;
    for (DWORD i = 0; bytes != nullptr && i < record->cbData && bytes[i] != '\0'; ++i) text += bytes[i];
    if (Sink()) Sink()(text);
    // Serves such lines from other processes now, so that their sender is held up no longer
    // than until this run's library next traces.
    MSG pending;
    PeekMessageA(&pending, nullptr, 0, 0, PM_NOREMOVE);
    return TRUE;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

bool UsesImage() { return false; }

void DefineHostOptions(CLI::App &) {}

void ApplyHostOptions(const std::string &, char **) {}

namespace {

// One zolt at a time on the machine: two commits to one device would undo each other. The
// holder's process id is published beside the mutex, so that the one waiting can name it.
constexpr const char *kMutexNames[] = {"Global\\zolt-usb-display-device", "zolt-usb-display-device"};
constexpr DWORD kLockWaitMs = 5000;

DWORD HolderProcess() {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "zolt-usb-display-device-holder");
  if (mapping == nullptr) return 0;
  DWORD pid = 0;
  if (const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(DWORD))) {
    pid = *static_cast<const volatile DWORD *>(view);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return pid;
}

void PublishHolder() {
  // Kept open for the whole run: the name lives as long as a handle to it does.
  static HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                             "zolt-usb-display-device-holder");
  if (mapping == nullptr) return;
  if (void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
    *static_cast<volatile DWORD *>(view) = GetCurrentProcessId();
    UnmapViewOfFile(view);
  }
}

// Interrupts held during a commit. The console handler runs on a thread of its own; a console
// being closed ends the process as soon as the handler returns, so it waits for the commit.
volatile LONG g_holding = 0;
volatile LONG g_held = 0;
const volatile std::uint8_t *g_units = nullptr;
HANDLE g_commit_done = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (InterlockedCompareExchange(&g_holding, 1, 1) == 0) return FALSE;
  const bool close = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (InterlockedCompareExchange(&g_held, static_cast<LONG>(event) + 1, 0) != 0 && !close) return FALSE;
  char notice[160];
  const std::size_t n = InterruptNotice(g_units != nullptr ? *g_units : 0, notice, sizeof notice);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), notice, static_cast<DWORD>(n), &written, nullptr);
  if (close && g_commit_done != nullptr) WaitForSingleObject(g_commit_done, INFINITE);
  return TRUE;
}

}  // namespace

bool AttachDevice(const std::string &, Access, std::string *error) {
  HANDLE mutex = nullptr;
  for (const char *name : kMutexNames) {
    mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex != nullptr) break;  // Windows 9x knows no Global\ namespace and refuses the name
  }
  if (mutex == nullptr) return true;  // no lock to be had; the device still works
  const DWORD waited = WaitForSingleObject(mutex, kLockWaitMs);
  if (waited == WAIT_TIMEOUT) {
    const DWORD pid = HolderProcess();
    *error = DeviceName() + " is in use by " +
             (pid != 0 ? "process " + std::to_string(pid) + " (zolt)" : std::string("another process")) +
             "; try again when it has finished";
    return false;
  }
  // WAIT_ABANDONED: the last holder died holding it; the device is this run's now. The
  // handle stays open for the whole run and the system releases it at exit.
  PublishHolder();
  return true;
}

// On the NT family the library reaches the device by SCSI pass-through, which Windows grants
// to administrators only; a device that is plugged in is then simply not found.
std::string NoDeviceMessage() {
  return "no device found (plugged in? on Windows 2000 and later zolt needs administrator rights: run it from a "
         "command prompt opened with \"Run as administrator\")";
}

std::string DeviceName() { return "the USB display device"; }

bool CanWrite(std::string *) { return true; }

bool KeepWrites(std::string *) { return true; }

std::string AbandonWrites(bool *restored) {
  *restored = false;
  return "";
}

bool GuardsCommits() { return true; }

// The library does not pass the device's INQUIRY identity on; the geometry, ProtectedNum and
// the units a commit leaves alone identify it.
std::string DeviceIdentity() { return ""; }

unsigned ReconnectSeconds() { return DeviceWaitSeconds(); }

void PauseOneSecond() { Sleep(1000); }

void HoldInterrupts(const volatile std::uint8_t *units) {
  g_units = units;
  InterlockedExchange(&g_held, 0);
  if (g_commit_done == nullptr) g_commit_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_commit_done != nullptr) ResetEvent(g_commit_done);
  InterlockedExchange(&g_holding, 1);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int ReleaseInterrupts() {
  InterlockedExchange(&g_holding, 0);
  if (g_commit_done != nullptr) SetEvent(g_commit_done);
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_units = nullptr;
  return static_cast<int>(InterlockedExchange(&g_held, 0));
}

void ActOnInterrupt(int) {
  std::fflush(stdout);
  // The exit status of a console program ended by Ctrl-C.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

bool IsDeviceFile(const std::string &) { return false; }

bool HoldImage(const std::string &, std::string *) { return true; }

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

// The window stays open: renamed or destroyed, it would let the lines reach another viewer, such
// as that of a zolt waiting for this one, at the cost of a send to another process each.
void ReadTrace(bool) {}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void BinaryStdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace zoltcli::platform

namespace zoltcli {
// Windows has no command of its own.
const Family kHostCommands{};
}  // namespace zoltcli
