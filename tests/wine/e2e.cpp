// The real zoltapi.dll, end to end, as a Win32 application uses it: loaded with LoadLibraryA,
// its exports resolved by name (and by ordinal), driven over the bulk transport against the
// emulated device inside hxbridge.dll, with a viewer window of its own receiving every trace line
// as a WM_COPYDATA message on another thread.
//
//   zolt_e2e.exe session         whole editing passes over two loads; the flash checked in the
//                                image file afterwards (hxbridge.img beside the bridge)
//   zolt_e2e.exe no-bridge       no hxbridge.dll can be found
//   zolt_e2e.exe partial-bridge  the hxbridge.dll found lacks USBTEST_BulkWrite
//   zolt_e2e.exe no-image        the bridge loads but its device image does not exist
//
// The program refuses to load the library unless the system reports a Windows 95-family
// version: on any other the library would choose SCSI pass-through and open the machine's disks.
// Exit status 0 when every check passed, 1 when one failed, 2 when it could not run at all.
#define NOMINMAX
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash_view.h"
#include "geometry.h"
#include "hxbridge_status.h"
#include "image_file.h"
#include "pattern.h"
#include "zoltapi.h"  // the extensions' geometry record

// Calls into the DLL. Every call goes through a thunk that measures the stack pointer around it:
// a cdecl function leaves its arguments for the caller to remove, so the callee must return with
// the stack pointer where the call found it. A stdcall build (which --kill-at would leave
// undecorated) pops them itself and is caught on its first call.

extern "C" std::uint32_t zolt_call_measured(const void *function, const std::uint32_t *arguments, std::uint32_t count,
                                            std::int32_t *popped);
asm(R"(
    .text
    .globl _zolt_call_measured
_zolt_call_measured:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %esp, %edi
    call *8(%ebp)
    movl %esp, %ecx
    subl %edi, %ecx
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace {

int g_failures = 0;

void Fail(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::printf("FAIL: ");
  std::vprintf(format, arguments);
  std::printf("\n");
  va_end(arguments);
  ++g_failures;
}

#define CHECK(condition, ...)            \
  do {                                   \
    if (!(condition)) Fail(__VA_ARGS__); \
  } while (0)

std::string Format(const char *format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The viewer: class "TMainFrame", title "TRACE Window", on a thread of its own, so each line
// travels through the system's cross-thread SendMessage rather than a direct call. Beside it, two
// near misses (right class, other title; other class, right title) that must receive nothing.

struct Line {
  ULONG_PTR data;
  DWORD size;
  std::string text;
  bool terminated;  // a zero within the bytes sent
};

class Viewer {
 public:
  bool Start() {
    InitializeCriticalSection(&lock_);
    ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &Viewer::Run, this, 0, &thread_id_);
    if (thread_ == nullptr) return false;
    WaitForSingleObject(ready_, INFINITE);
    return windows_ok_;
  }

  void Stop() {
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(ready_);
    DeleteCriticalSection(&lock_);
  }

  // The lines received since the last call. Every trace call is a synchronous send, so when a
  // library call has returned its lines are all here.
  std::vector<Line> Take() {
    EnterCriticalSection(&lock_);
    std::vector<Line> lines;
    lines.swap(lines_);
    const int misses = near_misses_;
    near_misses_ = 0;
    LeaveCriticalSection(&lock_);
    CHECK(misses == 0, "%d message(s) reached a window that is not the viewer", misses);
    return lines;
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto *self = reinterpret_cast<Viewer *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      const auto *record = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
      EnterCriticalSection(&self->lock_);
      if (window == self->viewer_) {
        const char *bytes = static_cast<const char *>(record->lpData);
        const std::size_t length = bytes ? strnlen(bytes, record->cbData) : 0;
        self->lines_.push_back(
            {record->dwData, record->cbData, std::string(bytes ? bytes : "", length), length < record->cbData});
      } else {
        ++self->near_misses_;
      }
      LeaveCriticalSection(&self->lock_);
      return TRUE;
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  HWND Make(const char *class_name, const char *title) {
    HWND window = CreateWindowExA(0, class_name, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    if (window != nullptr) SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return window;
  }

  static DWORD WINAPI Run(void *argument) {
    auto *self = static_cast<Viewer *>(argument);
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = &Viewer::Procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "TMainFrame";
    const bool first = RegisterClassA(&window_class) != 0;
    window_class.lpszClassName = "TMainFrameX";
    const bool second = RegisterClassA(&window_class) != 0;
    self->viewer_ = first ? self->Make("TMainFrame", "TRACE Window") : nullptr;
    HWND other_title = first ? self->Make("TMainFrame", "TRACE Window 2") : nullptr;
    HWND other_class = second ? self->Make("TMainFrameX", "TRACE Window") : nullptr;
    self->windows_ok_ = self->viewer_ && other_title && other_class;
    // The thread's message queue exists once it has made a window; only then may Stop post.
    SetEvent(self->ready_);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    for (HWND window : {self->viewer_, other_title, other_class})
      if (window != nullptr) DestroyWindow(window);
    return 0;
  }

  CRITICAL_SECTION lock_{};
  HANDLE ready_ = nullptr, thread_ = nullptr;
  DWORD thread_id_ = 0;
  bool windows_ok_ = false;
  HWND viewer_ = nullptr;
  std::vector<Line> lines_;
  int near_misses_ = 0;
};

Viewer g_viewer;

// Compares the lines received since the last check with the expected ones. In an expected line
// "%X8" stands for eight upper-case hexadecimal digits (an address the library chose).
bool Matches(const std::string &expected, const std::string &actual) {
  std::size_t e = 0, a = 0;
  while (e < expected.size()) {
    if (expected.compare(e, 3, "%X8") == 0) {
      for (int i = 0; i < 8; ++i, ++a) {
        const char c = a < actual.size() ? actual[a] : '\0';
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
      }
      e += 3;
      continue;
    }
    if (a >= actual.size() || expected[e] != actual[a]) return false;
    ++e;
    ++a;
  }
  return a == actual.size();
}

std::string Quote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

void ExpectLines(const char *what, const std::vector<std::string> &expected) {
  const std::vector<Line> lines = g_viewer.Take();
  bool same = lines.size() == expected.size();
  for (std::size_t i = 0; same && i < lines.size(); ++i) same = Matches(expected[i], lines[i].text);
  if (!same) {
    Fail("%s: the viewer received %u line(s), expected %u:", what, static_cast<unsigned>(lines.size()),
         static_cast<unsigned>(expected.size()));
    for (std::size_t i = 0; i < lines.size() || i < expected.size(); ++i) {
      const bool both = i < lines.size() && i < expected.size();
      const std::string got = i < lines.size() ? Quote(lines[i].text) : "(none)";
      const std::string want = i < expected.size() ? Quote(expected[i]) : "(none)";
      std::printf("  %s %2u  got %-50s want %s\n", both && Matches(expected[i], lines[i].text) ? " " : "!",
                  static_cast<unsigned>(i), got.c_str(), want.c_str());
    }
  }
  for (const Line &line : lines) {
    CHECK(line.size == 255 && line.data == 0 && line.terminated, "%s: line %s came with cbData %lu, dwData %lu%s", what,
          Quote(line.text).c_str(), static_cast<unsigned long>(line.size), static_cast<unsigned long>(line.data),
          line.terminated ? "" : ", no terminating zero");
  }
}

// In ordinal order: the fifteen frozen exports, then the extensions from ordinal 16.
constexpr int kExportCount = 24;
const char *const kExports[kExportCount] = {
    "ZOLT1_AddFile",    "ZOLT1_DeleteAll",     "ZOLT1_DeleteFile",  "ZOLT1_Detect",     "ZOLT1_FreeBuffer",
    "ZOLT1_GetDevice",  "ZOLT1_GetFreeSpace",  "ZOLT1_GetProtNum",  "ZOLT1_GetTotal",   "ZOLT1_GetWH",
    "ZOLT1_Inquiry",    "ZOLT1_ReadFile",      "ZOLT1_SetRTC",      "ZOLT1_SwapOrder",  "ZOLT1_Update",
    "ZOLT1_CheckTable", "ZOLT1_GetFileSize",   "ZOLT1_GetGeometry", "ZOLT1_GetVersion", "ZOLT1_VerifyUpdate",
    "ZOLT1_MarkUnits",  "ZOLT1_GetUnitStates", "ZOLT1_ReadUnit",    "ZOLT1_WriteUnit"};
enum Export {
  kAddFile,
  kDeleteAll,
  kDeleteFile,
  kDetect,
  kFreeBuffer,
  kGetDevice,
  kGetFreeSpace,
  kGetProtNum,
  kGetTotal,
  kGetWH,
  kInquiry,
  kReadFile,
  kSetRTC,
  kSwapOrder,
  kUpdate,
  kCheckTable,
  kGetFileSize,
  kGetGeometry,
  kGetVersion,
  kVerifyUpdate,
  kMarkUnits,
  kGetUnitStates,
  kReadUnit,
  kWriteUnit
};

struct Library {
  HMODULE module = nullptr;
  FARPROC functions[kExportCount] = {};
};
Library g_lib;

std::uint32_t Slot(std::uint32_t value) { return value; }
std::uint32_t Slot(const void *pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The raw 32-bit EAX; callers keep the bits the result type defines (AL for a truth value).
template <typename... Arguments>
std::uint32_t Call(Export which, Arguments... arguments) {
  const std::uint32_t slots[] = {Slot(arguments)..., 0};
  std::int32_t popped = 0;
  const std::uint32_t eax = zolt_call_measured(reinterpret_cast<const void *>(g_lib.functions[which]), slots,
                                               sizeof...(Arguments), &popped);
  CHECK(popped == 0, "%s moved the stack pointer by %d bytes: it is not cdecl", kExports[which], popped);
  return eax;
}
std::uint8_t Byte(std::uint32_t eax) { return static_cast<std::uint8_t>(eax); }
std::uint16_t Word(std::uint32_t eax) { return static_cast<std::uint16_t>(eax); }

bool LoadLibraryUnderTest() {
  g_lib.module = LoadLibraryA("zoltapi.dll");
  if (g_lib.module == nullptr) {
    Fail("LoadLibraryA(\"zoltapi.dll\") failed with error %lu", GetLastError());
    return false;
  }
  bool all = true;
  for (int i = 0; i < kExportCount; ++i) {
    g_lib.functions[i] = GetProcAddress(g_lib.module, kExports[i]);
    const FARPROC by_ordinal = GetProcAddress(g_lib.module, MAKEINTRESOURCEA(i + 1));
    if (g_lib.functions[i] == nullptr) {
      Fail("zoltapi.dll does not export %s", kExports[i]);
      all = false;
    } else {
      CHECK(by_ordinal == g_lib.functions[i], "ordinal %d is not %s", i + 1, kExports[i]);
    }
  }
  CHECK(GetProcAddress(g_lib.module, MAKEINTRESOURCEA(kExportCount + 1)) == nullptr,
        "zoltapi.dll has an export at ordinal %d", kExportCount + 1);
  ExpectLines("loading zoltapi.dll", {"DLL_PROCESS_ATTACH!"});
  return all;
}

void UnloadLibraryUnderTest() {
  CHECK(FreeLibrary(g_lib.module) != 0, "FreeLibrary(zoltapi.dll) failed");
  g_lib = Library{};
  ExpectLines("unloading zoltapi.dll", {});
  CHECK(GetModuleHandleA("zoltapi.dll") == nullptr, "zoltapi.dll is still loaded after FreeLibrary");
  // The unload step gives the bridge back; nothing else holds it.
  CHECK(GetModuleHandleA("hxbridge.dll") == nullptr, "hxbridge.dll is still loaded after zoltapi.dll was unloaded");
}

// ---------------------------------------------------------------------------------------------
// The emulated device as the bridge reports it.

bool BridgeStatus(HxBridgeStatus *status) {
  HMODULE bridge = GetModuleHandleA("hxbridge.dll");
  auto get = bridge ? reinterpret_cast<HXBRIDGE_Status_t>(
                          reinterpret_cast<void (*)()>(GetProcAddress(bridge, "HXBRIDGE_Status")))
                    : nullptr;
  if (get == nullptr || !get(status)) {
    Fail("hxbridge.dll is not loaded or has no HXBRIDGE_Status");
    return false;
  }
  return true;
}

// The commands the firmware received since the mark, as text: "I" vendor inquiry, "E<unit>",
// "R<unit>", "W<unit>" (each of one 4 KiB unit, else the byte count follows), "T<date>:<time>".
std::string CommandsSince(std::uint32_t *mark) {
  HMODULE bridge = GetModuleHandleA("hxbridge.dll");
  auto get = bridge ? reinterpret_cast<HXBRIDGE_Command_t>(
                          reinterpret_cast<void (*)()>(GetProcAddress(bridge, "HXBRIDGE_Command")))
                    : nullptr;
  if (get == nullptr) return "(no bridge)";
  std::string text;
  HxBridgeCommand command;
  for (; get(*mark, &command); ++*mark) {
    if (!text.empty()) text += ' ';
    if (command.kind != 1) {
      text += command.kind == 0 ? "INQUIRY" : "unknown";
    } else if (command.opcode == 0) {
      text += "I";
    } else if (command.opcode == 4) {
      text += Format("T%08X:%08X", command.param1, command.param2);
    } else {
      text += Format("%c%u", "?ERW"[command.opcode < 4 ? command.opcode : 0], command.param1);
      if (command.param2 != 4096) text += Format("/%u", command.param2);
    }
    if (!command.ok) text += "(refused)";
  }
  return text;
}

void ExpectCommands(const char *what, std::uint32_t *mark, const std::string &expected) {
  const std::string actual = CommandsSince(mark);
  CHECK(actual == expected, "%s: the device received [%s], expected [%s]", what, actual.c_str(), expected.c_str());
}

void ExpectCleanConversation(const char *what) {
  HxBridgeStatus status{};
  if (!BridgeStatus(&status)) return;
  CHECK(status.protocol_errors == 0 && status.failed_pipe_calls == 0 && status.violations == 0,
        "%s: %u protocol error(s), %u failed pipe call(s), %u unit(s) programmed without an erase (%s)", what,
        status.protocol_errors, status.failed_pipe_calls, status.violations, status.error);
}

// ---------------------------------------------------------------------------------------------
// The device: the small geometry of every test, with a panel of its own so that the sizes the
// DLL reports cannot be the emulated device's defaults.

emu::Geometry DeviceGeometry() {
  emu::Geometry g = zolt_test::kSmall;
  g.PanelWidth = 480;
  g.PanelHeight = 272;
  return g;
}

using Bytes = std::vector<std::uint8_t>;
using zolt_test::Pattern;

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string text(path, length);
  return text.substr(0, text.find_last_of("\\/") + 1);
}

// The opening lines of the calls that open with a name.
std::vector<std::string> Opening(const char *name) { return {"", Format(">>>'%s'>>>", name)}; }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> GetDeviceOk() { return Opening("ZOLT1_GetDevice") + std::vector<std::string>{"USB_Open OK."}; }

// Lines of a successful ZOLT1_Detect on the bulk transport.
std::vector<std::string> DetectLines(const std::vector<std::string> &total_lines, std::uint32_t free_bytes) {
  return Opening("ZOLT1_Detect") + GetDeviceOk() +
         std::vector<std::string>{"Got OVRA device", "ZOLT1_Inquiry()...", "Got ZOLT1 device",
                                  "SimDevice(0x%X8) size = 32768"} +
         total_lines + Opening("ZOLT1_GetFreeSpace") +
         std::vector<std::string>{Format("---'FreeSpace:%u---", free_bytes)};
}

// What the application believes the device holds, in file order.
std::vector<Bytes> g_model;

void AddFile(const Bytes &data, std::uint32_t ignored, const std::vector<unsigned> &clusters) {
  const std::uint8_t result = Byte(Call(kAddFile, ignored, data.data(), static_cast<std::uint32_t>(data.size())));
  CHECK(result == 1, "ZOLT1_AddFile of %u bytes returned %u", static_cast<unsigned>(data.size()), result);
  std::vector<std::string> lines = Opening("ZOLT1_AddFile");
  for (unsigned c : clusters)
    lines = lines + std::vector<std::string>{">>>'GetFreeCluster'>>>", Format("Cluster_Write[%u]", c)};
  lines.push_back(
      Format("add file no[%u], size = %u", static_cast<unsigned>(g_model.size()), static_cast<unsigned>(data.size())));
  ExpectLines("ZOLT1_AddFile", lines);
  if (result == 1) g_model.push_back(data);
}

// Reads file `number` and compares it with the model; the number goes in with other bits above
// its low 16, which the library must not read.
void ReadAndCompare(std::uint16_t number, std::uint32_t high_bits) {
  std::uint8_t *block = nullptr;
  std::uint32_t size = 0xFFFFFFFF;
  const std::uint8_t result = Byte(Call(kReadFile, high_bits | number, &block, &size));
  const Bytes &want = g_model.at(number);
  CHECK(result == 1 && block != nullptr, "ZOLT1_ReadFile(%u) returned %u, block %p", number, result,
        static_cast<void *>(block));
  ExpectLines("ZOLT1_ReadFile",
              Opening("ZOLT1_ReadFile") + std::vector<std::string>{Format("FileNO = %u, Size = %u", number,
                                                                          static_cast<unsigned>(want.size()))});
  if (result == 1 && block != nullptr) {
    CHECK(size == want.size() && (want.empty() || std::memcmp(block, want.data(), want.size()) == 0),
          "file %u read back as %u bytes that differ from the %u written", number, size,
          static_cast<unsigned>(want.size()));
  }
  Call(kFreeBuffer, block);
  ExpectLines("ZOLT1_FreeBuffer", {Format("Free(0x%08X).", Slot(block))});
}

// The extensions on the mounted image: every file's size from the table alone, the geometry
// record and a sound table. None of them sends the device a command.
void SizesGeometryAndCheck(const char *when) {
  std::uint32_t mark = 0;
  CommandsSince(&mark);
  for (std::uint16_t i = 0; i <= g_model.size(); ++i) {
    std::uint32_t size = 0xEEEEEEEE;
    const std::uint8_t result = Byte(Call(kGetFileSize, 0x77770000u | i, &size));
    if (i < g_model.size()) {
      CHECK(result == 1 && size == g_model[i].size(), "%s: ZOLT1_GetFileSize(%u) gave %u, size %u", when, i, result,
            size);
      ExpectLines("ZOLT1_GetFileSize", Opening("ZOLT1_GetFileSize") +
                                           std::vector<std::string>{Format("FileNO = %u, Size = %u", i,
                                                                           static_cast<unsigned>(g_model[i].size()))});
    } else {
      CHECK(result == 0 && size == 0xEEEEEEEE, "%s: ZOLT1_GetFileSize past the last file gave %u", when, result);
      ExpectLines("ZOLT1_GetFileSize",
                  Opening("ZOLT1_GetFileSize") +
                      std::vector<std::string>{Format("FileNO[%u] NOTUSED", i), "'ZOLT1_GetFileSize' error!"});
    }
  }
  ZOLT1_Geometry record;
  std::memset(&record, 0xEE, sizeof record);
  CHECK(Byte(Call(kGetGeometry, &record)) == 1, "%s: ZOLT1_GetGeometry failed", when);
  const emu::Geometry g = DeviceGeometry();
  CHECK(record.ClusterSize == g.ClusterSize && record.ClusterCount == g.ClusterCount && record.Word2 == g.Word2 &&
            record.UnitSizeKB == g.UnitSizeKB && record.UnitCount == g.UnitCount &&
            record.FileTableSize == g.FileTableSize && record.TableCluster == g.TableCluster &&
            record.FirstDataCluster == g.FirstDataCluster && record.PanelWidth == g.PanelWidth &&
            record.PanelHeight == g.PanelHeight && record.Word10 == g.Word10 && record.ProtectedNum == g.ProtectedNum,
        "%s: ZOLT1_GetGeometry gave another geometry than the device's", when);
  ExpectLines("ZOLT1_GetGeometry",
              Opening("ZOLT1_GetGeometry") +
                  std::vector<std::string>{
                      "Cluster 512 x 64, unit 4 KB x 8, 16 entries, table cluster 0, data from cluster 8"});
  std::uint32_t problems = 0xEEEEEEEE;
  CHECK(Byte(Call(kCheckTable, &problems)) == 1 && problems == 0, "%s: ZOLT1_CheckTable found %u problem(s)", when,
        problems);
  ExpectLines("ZOLT1_CheckTable", Opening("ZOLT1_CheckTable") + std::vector<std::string>{"Table problems = 0"});
  ExpectCommands(when, &mark, "");
}

void ExpectFlashHoldsModel(const std::string &image, const char *when) {
  std::string error;
  std::unique_ptr<emu::Firmware> firmware = emu::OpenImage(image, &error);
  if (!firmware) {
    Fail("%s: the image cannot be opened: %s", when, error.c_str());
    return;
  }
  const zolt_test::FlashView view = zolt_test::ReadFlash(*firmware, DeviceGeometry());
  CHECK(view.error.empty(), "%s: the flash is inconsistent: %s", when, view.error.c_str());
  CHECK(view.files.size() == g_model.size(), "%s: the flash holds %u files, expected %u", when,
        static_cast<unsigned>(view.files.size()), static_cast<unsigned>(g_model.size()));
  for (std::size_t i = 0; i < view.files.size() && i < g_model.size(); ++i)
    CHECK(view.files[i] == g_model[i], "%s: file %u in the flash differs from what was written", when,
          static_cast<unsigned>(i));
  // 21 March 2009, 14:05:00, day of the week 6: the clock bytes exactly as the device took them.
  const std::uint8_t clock[8] = {20, 9, 3, 21, 14, 5, 0, 6};
  CHECK(std::memcmp(firmware->clock.data(), clock, sizeof clock) == 0, "%s: the device clock holds other bytes", when);
}

// ---------------------------------------------------------------------------------------------

void Session() {
  const std::string image = ProgramDirectory() + "hxbridge.img";
  std::string error;
  if (!emu::CreateImage(image, DeviceGeometry(), "OVRA", "Pelnavio Panel", &error)) {
    Fail("cannot create %s: %s", image.c_str(), error.c_str());
    return;
  }
  SetEnvironmentVariableA("ZOLT_BRIDGE_IMAGE", nullptr);  // the image beside the bridge
  if (!LoadLibraryUnderTest()) return;

  // Before any discovery: nothing mounted, no geometry, no bridge loaded.
  std::uint16_t width = 0xAAAA, height = 0xAAAA;
  Call(kGetWH, &width, &height);
  CHECK(width == 0 && height == 0, "ZOLT1_GetWH before any inquiry gave %u x %u", width, height);
  ExpectLines("ZOLT1_GetWH", Opening("ZOLT1_GetWH") + std::vector<std::string>{"Panel Size : 0 x 0"});
  CHECK(Word(Call(kGetTotal)) == 0, "ZOLT1_GetTotal before ZOLT1_Detect is not 0");
  ExpectLines("ZOLT1_GetTotal", Opening("ZOLT1_GetTotal") + std::vector<std::string>{"No ZOLT1 device"});
  CHECK(Call(kGetFreeSpace) == 0, "ZOLT1_GetFreeSpace before ZOLT1_Detect is not 0");
  ExpectLines("ZOLT1_GetFreeSpace", Opening("ZOLT1_GetFreeSpace") + std::vector<std::string>{"No ZOLT1 device"});
  CHECK(Word(Call(kGetProtNum)) == 0, "ZOLT1_GetProtNum before discovery is not 0");
  ExpectLines("ZOLT1_GetProtNum", {"ZOLT1_Inquiry()...", "ZOLT1_Inquiry - USB_Pipe_Out() Fail!",
                                   "_ZOLT1_Inquiry_B_Fail", "ProtectedNum : 0"});
  std::uint32_t problems = 0xEEEEEEEE;
  CHECK(Byte(Call(kCheckTable, &problems)) == 0 && problems == 0, "ZOLT1_CheckTable before ZOLT1_Detect did not fail");
  ExpectLines("ZOLT1_CheckTable", Opening("ZOLT1_CheckTable") + std::vector<std::string>{"No ZOLT1 device"});
  // The version needs no device and says nothing; it is the header's this DLL was built with.
  const char *version = reinterpret_cast<const char *>(static_cast<std::uintptr_t>(Call(kGetVersion)));
  CHECK(version != nullptr && std::string(version) == ZOLTAPI_VERSION_STRING, "ZOLT1_GetVersion gave %s, not %s",
        version ? version : "null", ZOLTAPI_VERSION_STRING);
  ExpectLines("ZOLT1_GetVersion", {});
  CHECK(GetModuleHandleA("hxbridge.dll") == nullptr, "hxbridge.dll was loaded before any discovery");

  // The first mount finds an erased flash and formats the table in the image.
  CHECK(Byte(Call(kDetect)) == 1, "ZOLT1_Detect on the erased device failed");
  const std::vector<std::string> format_lines =
      Opening("ZOLT1_GetTotal") + std::vector<std::string>{"FileTable[0].REVERSED != KQ, goto DeleteAll()"} +
      Opening("ZOLT1_DeleteAll") + std::vector<std::string>{"TotalFileNum = 0"};
  ExpectLines("ZOLT1_Detect (erased device)", DetectLines(format_lines, 56 * 512));
  HxBridgeStatus status{};
  if (BridgeStatus(&status)) {
    CHECK(std::string(status.open_close) == "CO",
          "the bridge saw opens and closes \"%s\", expected a close, then an open", status.open_close);
    CHECK(_stricmp(status.image, image.c_str()) == 0, "the bridge opened %s, not %s", status.image, image.c_str());
  }
  std::uint32_t mark = 0;
  ExpectCommands("ZOLT1_Detect", &mark, "I R0");

  // An empty table is formatted on every count, so it stays empty but dirty.
  CHECK(Word(Call(kGetTotal)) == 0, "ZOLT1_GetTotal on the empty device is not 0");
  ExpectLines("ZOLT1_GetTotal",
              Opening("ZOLT1_GetTotal") + Opening("ZOLT1_DeleteAll") + std::vector<std::string>{"TotalFileNum = 0"});
  CHECK(Call(kGetFreeSpace) == 56u * 512u, "ZOLT1_GetFreeSpace on the empty device is not 56 clusters");
  ExpectLines("ZOLT1_GetFreeSpace", Opening("ZOLT1_GetFreeSpace") + std::vector<std::string>{"---'FreeSpace:28672---"});
  Call(kGetWH, &width, &height);
  CHECK(width == 480 && height == 272, "ZOLT1_GetWH after ZOLT1_Detect gave %u x %u", width, height);
  ExpectLines("ZOLT1_GetWH", Opening("ZOLT1_GetWH") + std::vector<std::string>{"Panel Size : 480 x 272"});

  // Five files: one byte, a cluster and a byte over two, none, a unit and more (across units 1
  // and 2), exactly one cluster. The first argument is not the library's to read.
  AddFile(Pattern(1, 1), 0xDEADBEEF, {8});
  AddFile(Pattern(1025, 2), 0, {9, 10, 11});
  AddFile({}, 0xFFFFFFFF, {});
  AddFile(Pattern(4196, 4), 7, {12, 13, 14, 15, 16, 17, 18, 19, 20});
  AddFile(Pattern(512, 5), 0, {21});
  ExpectCommands("adding files after a format", &mark, "");  // every data unit counts as read

  ReadAndCompare(1, 0x5A5A0000);
  std::uint8_t sentinel = 0;
  std::uint8_t *block = &sentinel;
  std::uint32_t size = 77;
  CHECK(Byte(Call(kReadFile, 0u, &block, &size)) == 0 && block == &sentinel,
        "ZOLT1_ReadFile into a block pointer that is not null did not refuse");
  ExpectLines("ZOLT1_ReadFile", Opening("ZOLT1_ReadFile") + std::vector<std::string>{"the buffer must be empty."});
  block = nullptr;
  CHECK(Byte(Call(kReadFile, 5u, &block, &size)) == 0 && block == nullptr,
        "ZOLT1_ReadFile(5) of five files did not fail");
  ExpectLines("ZOLT1_ReadFile",
              Opening("ZOLT1_ReadFile") + std::vector<std::string>{"FileNO[5] NOTUSED", "'ZOLT1_ReadFile' error!"});
  Call(kFreeBuffer, static_cast<const void *>(nullptr));
  ExpectLines("ZOLT1_FreeBuffer(NULL)", {"Free(0x00000000)."});

  CHECK(Byte(Call(kDeleteFile, 0xBEEF0000u)) == 1, "ZOLT1_DeleteFile(0) failed");
  ExpectLines("ZOLT1_DeleteFile", {"", ">>>'ZOLT1_DeleteFile' [0]>>>", ">>>'Clear Cluster Chain'>>>"});
  g_model.erase(g_model.begin());
  Call(kSwapOrder, 0x12340000u, 0xABCD0002u);
  ExpectLines("ZOLT1_SwapOrder", {});
  std::swap(g_model[0], g_model[2]);
  CHECK(Byte(Call(kDeleteFile, 7u)) == 0, "ZOLT1_DeleteFile(7) of four files did not fail");
  ExpectLines("ZOLT1_DeleteFile", {"", ">>>'ZOLT1_DeleteFile' [7]>>>", "FileNO[4] NOTUSED"});
  CHECK(Word(Call(kGetTotal)) == 4, "ZOLT1_GetTotal is not 4");
  ExpectLines("ZOLT1_GetTotal", Opening("ZOLT1_GetTotal") + std::vector<std::string>{"TotalFileNum = 4"});
  CHECK(Call(kGetFreeSpace) == 43u * 512u, "ZOLT1_GetFreeSpace is not 43 clusters");
  ExpectLines("ZOLT1_GetFreeSpace", Opening("ZOLT1_GetFreeSpace") + std::vector<std::string>{"---'FreeSpace:22016---"});
  for (std::uint16_t i = 0; i < g_model.size(); ++i) ReadAndCompare(i, 0);
  SizesGeometryAndCheck("the extensions after editing");

  // The clock: century, year, month, day and hour, minute, second, weekday, low byte first.
  const std::uint32_t date = 20u | 9u << 8 | 3u << 16 | 21u << 24, time = 14u | 5u << 8 | 0u << 16 | 6u << 24;
  CHECK(Byte(Call(kSetRTC, date, time)) == 1, "ZOLT1_SetRTC failed");
  ExpectLines("ZOLT1_SetRTC", Opening("ZOLT1 Set RTC") + std::vector<std::string>{"2009/03/21 (06) - 14:05:00"});
  CHECK(Word(Call(kGetProtNum)) == 0x0102, "ZOLT1_GetProtNum is not 258");
  ExpectLines("ZOLT1_GetProtNum", {"ZOLT1_Inquiry()...", "ProtectedNum : 258"});
  CHECK(Byte(Call(kInquiry)) == 1, "ZOLT1_Inquiry failed");
  ExpectLines("ZOLT1_Inquiry", Opening("ZOLT1 Inquiry") + std::vector<std::string>{"ZOLT1_Inquiry()..."});
  ExpectCommands("clock and inquiries", &mark, "T14090315:0E050006 I I");

  // Commit: the table unit erased first and written last, the two data units between.
  std::uint8_t written = 0x77, dirty = 0x77;
  CHECK(Byte(Call(kUpdate, &written, &dirty)) == 1 && written == 3 && dirty == 3,
        "ZOLT1_Update: written %u, dirty %u, expected 3 and 3", written, dirty);
  const std::vector<std::string> confirm = Opening("Device Confirm...") + GetDeviceOk() +
                                           std::vector<std::string>{"Got OVRA device"};
  ExpectLines("ZOLT1_Update", confirm + std::vector<std::string>{
                                            ">>>'ZOLT1_Update'>>>", "Update EraseUnit - (Table Area) to device...",
                                            "Update EraseUnit[1] to device...", "Update EraseUnit[2] to device..."});
  ExpectCommands("ZOLT1_Update", &mark, "E0 E1 W1 E2 W2 W0");
  // The table unit stays dirty until the next mount, so it goes to the device again.
  CHECK(Byte(Call(kUpdate, &written, &dirty)) == 1 && written == 1 && dirty == 1,
        "second ZOLT1_Update: written %u, dirty %u, expected 1 and 1", written, dirty);
  ExpectLines("ZOLT1_Update", confirm + std::vector<std::string>{">>>'ZOLT1_Update'>>>",
                                                                 "Update EraseUnit - (Table Area) to device..."});
  ExpectCommands("second ZOLT1_Update", &mark, "E0 W0");
  if (BridgeStatus(&status))
    CHECK(std::string(status.open_close) == "COCOCO", "the bridge saw opens and closes \"%s\"", status.open_close);
  ExpectCleanConversation("first load");
  UnloadLibraryUnderTest();
  ExpectFlashHoldsModel(image, "after the first load");

  // A fresh load knows nothing but what the device holds.
  if (!LoadLibraryUnderTest()) return;
  CHECK(Byte(Call(kDetect)) == 1, "ZOLT1_Detect after a fresh load failed");
  ExpectLines("ZOLT1_Detect (fresh load)",
              DetectLines(Opening("ZOLT1_GetTotal") + std::vector<std::string>{"TotalFileNum = 4"}, 43 * 512));
  mark = 0;
  ExpectCommands("ZOLT1_Detect (fresh load)", &mark, "I R0");
  SizesGeometryAndCheck("the extensions after a fresh load");  // no file unit is read for them
  for (std::uint16_t i = 0; i < g_model.size(); ++i) ReadAndCompare(i, 0);
  ExpectCommands("reading every file", &mark, "R1 R2");  // file 0 runs through units 1 and 2

  // The empty file goes; a new one takes the cluster the first deleted file left, then the next
  // free ones, into unit 3, which is read first.
  CHECK(Byte(Call(kDeleteFile, 1u)) == 1, "ZOLT1_DeleteFile(1) after the fresh load failed");
  ExpectLines("ZOLT1_DeleteFile", {"", ">>>'ZOLT1_DeleteFile' [1]>>>", ">>>'Clear Cluster Chain'>>>"});
  g_model.erase(g_model.begin() + 1);
  AddFile(Pattern(3000, 6), 0, {8, 22, 23, 24, 25, 26});
  ExpectCommands("adding a file", &mark, "R3");
  CHECK(Byte(Call(kUpdate, &written, &dirty)) == 1 && written == 4 && dirty == 4,
        "ZOLT1_Update after the fresh load: written %u, dirty %u, expected 4 and 4", written, dirty);
  ExpectLines("ZOLT1_Update",
              confirm + std::vector<std::string>{">>>'ZOLT1_Update'>>>", "Update EraseUnit - (Table Area) to device...",
                                                 "Update EraseUnit[1] to device...", "Update EraseUnit[2] to device...",
                                                 "Update EraseUnit[3] to device..."});
  ExpectCommands("ZOLT1_Update after the fresh load", &mark, "E0 E1 W1 E2 W2 E3 W3 W0");
  // Read back: every unit that commit erased, in order, and each the image's.
  std::uint16_t differing[4] = {}, count = 0x7777;
  CHECK(Byte(Call(kVerifyUpdate, differing, 4u, &count)) == 1 && count == 0,
        "ZOLT1_VerifyUpdate after the commit: %u units differ", count);
  ExpectLines("ZOLT1_VerifyUpdate",
              Opening("ZOLT1_VerifyUpdate") + std::vector<std::string>{"Units verified = 4, differing = 0"});
  ExpectCommands("ZOLT1_VerifyUpdate", &mark, "R0 R1 R2 R3");
  ExpectCleanConversation("second load");
  UnloadLibraryUnderTest();
  ExpectFlashHoldsModel(image, "after the second load");
}

// Discovery that cannot get past USB_Open: nothing mounts, and no command reaches a device.
void ExpectNoDevice(const std::vector<std::string> &open_lines) {
  const std::vector<std::string> get_device = Opening("ZOLT1_GetDevice") + open_lines +
                                              std::vector<std::string>{"ZOLT1_GetDevice - USB_Open() Failed."};
  CHECK(Byte(Call(kDetect)) == 0, "ZOLT1_Detect without a usable bridge did not fail");
  ExpectLines("ZOLT1_Detect", Opening("ZOLT1_Detect") + get_device + std::vector<std::string>{"No OVRA device"});
  CHECK(Word(Call(kGetTotal)) == 0, "ZOLT1_GetTotal after a failed ZOLT1_Detect is not 0");
  ExpectLines("ZOLT1_GetTotal", Opening("ZOLT1_GetTotal") + std::vector<std::string>{"No ZOLT1 device"});
  CHECK(Byte(Call(kGetDevice)) == 0, "ZOLT1_GetDevice without a usable bridge did not fail");
  ExpectLines("ZOLT1_GetDevice", get_device);
  // The clock line comes before the command, which then fails without a line of its own.
  CHECK(Byte(Call(kSetRTC, 0x15030914u, 0x0600050Eu)) == 0, "ZOLT1_SetRTC without a device did not fail");
  ExpectLines("ZOLT1_SetRTC", Opening("ZOLT1 Set RTC") + std::vector<std::string>{"2009/03/21 (06) - 14:05:00"});
}

void NoBridge() {
  if (!LoadLibraryUnderTest()) return;
  ExpectNoDevice({"hxbridge.dll NOT found!"});
  CHECK(GetModuleHandleA("hxbridge.dll") == nullptr, "an hxbridge.dll is loaded although none was to be found");
  UnloadLibraryUnderTest();
}

void PartialBridge() {
  if (!LoadLibraryUnderTest()) return;
  ExpectNoDevice({"hxbridge.dll error!"});
  // The module stays loaded, and neither of its device calls was made.
  HMODULE bridge = GetModuleHandleA("hxbridge.dll");
  CHECK(bridge != nullptr, "the incomplete hxbridge.dll was not kept loaded");
  if (bridge != nullptr) {
    CHECK(
        GetProcAddress(bridge, "USBTEST_BulkWrite") == nullptr && GetProcAddress(bridge, "USBTEST_BulkRead") != nullptr,
        "the bridge found is not the one without USBTEST_BulkWrite");
    HxBridgeStatus status{};
    if (BridgeStatus(&status))
      CHECK(status.open_calls == 0 && status.close_calls == 0,
            "the incomplete bridge was opened %u and closed %u time(s)", status.open_calls, status.close_calls);
  }
  UnloadLibraryUnderTest();
}

void NoImage() {
  const std::string image = ProgramDirectory() + "no-such-device.img";
  DeleteFileA(image.c_str());
  SetEnvironmentVariableA("ZOLT_BRIDGE_IMAGE", image.c_str());
  if (!LoadLibraryUnderTest()) return;
  ExpectNoDevice({});
  HxBridgeStatus status{};
  if (BridgeStatus(&status)) {
    CHECK(std::string(status.open_close) == "COCO", "the bridge saw opens and closes \"%s\"", status.open_close);
    CHECK(_stricmp(status.image, image.c_str()) == 0, "the bridge looked for %s, not %s", status.image, image.c_str());
  }
  // The entry points are resolved now, so each command reaches the bridge, whose closed device
  // fails its command phase: the clock above, and this inquiry.
  CHECK(Word(Call(kGetProtNum)) == 0, "ZOLT1_GetProtNum without a device is not 0");
  ExpectLines("ZOLT1_GetProtNum", {"ZOLT1_Inquiry()...", "ZOLT1_Inquiry - USB_Pipe_Out() Fail!",
                                   "_ZOLT1_Inquiry_B_Fail", "ProtectedNum : 0"});
  if (BridgeStatus(&status))
    CHECK(status.pipe_calls == 2 && status.failed_pipe_calls == 2,
          "%u pipe call(s), %u failed; expected two, both failed", status.pipe_calls, status.failed_pipe_calls);
  UnloadLibraryUnderTest();
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string which = argc == 2 ? argv[1] : "";
  void (*run)() = which == "session"          ? Session
                  : which == "no-bridge"      ? NoBridge
                  : which == "partial-bridge" ? PartialBridge
                  : which == "no-image"       ? NoImage
                                              : nullptr;
  if (run == nullptr) {
    std::printf("usage: zolt_e2e.exe session | no-bridge | partial-bridge | no-image\n");
    return 2;
  }

  // The library picks its transport from this same answer. Anything but the Windows 95 family
  // would send discovery to the machine's real disks.
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  if (version.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS) {
    std::printf(
        "NOT RUN: the system reports platform %lu, version %lu.%lu; the library would use SCSI "
        "pass-through on the real disks. Set HKCU\\Software\\Wine\\AppDefaults\\zolt_e2e.exe\\Version "
        "to win98.\n",
        version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion);
    return 2;
  }
  if (!g_viewer.Start()) {
    std::printf("NOT RUN: the viewer windows could not be created (is there an X display?)\n");
    return 2;
  }
  g_viewer.Take();

  run();

  g_viewer.Stop();
  std::printf("%s: %s (%d failure%s)\n", which.c_str(), g_failures ? "FAILED" : "passed", g_failures,
              g_failures == 1 ? "" : "s");
  return g_failures ? 1 : 0;
}
