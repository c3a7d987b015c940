// The platform seam: every Windows type, constant and call the library uses, and nothing else.
//
// On a Windows build these are the platform's own declarations. Elsewhere they are declared
// here and defined by the emulated host (emu/), which models the machine, its disks, the bulk
// bridge and the trace viewer. Library code calls the platform only as win::Name(...), so the
// same source reads as ordinary Win32 code on both builds.
//
// Constants keep their Win32 spelling and stay unqualified: on Windows they are the platform's
// macros, so they cannot live in a namespace. Names only the emulated host or its tests need
// are in emu/host.h, not here.
//
// What the library relies on, call by call. Windows gives it; any other host behind this seam
// (the emulated one, a real one on another system) must give exactly this, and may assume no
// other use.
//
// Load
//   GetVersionExA(info)  info->dwOSVersionInfoSize is sizeof(OSVERSIONINFOA) (148), the rest
//       zero. Only dwPlatformId is read, and the result is not: a failed query must leave the
//       record as it was (platform 0), which selects the bulk transport.
//
// Discovery (pass-through transport)
//   CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
//       OPEN_EXISTING, 0, nullptr)  path is "\\.\PhysicalDriveN" (N 0 to 15) or "\\.\X:".
//       Failure is INVALID_HANDLE_VALUE (a null handle counts as one too). A handle is closed
//       exactly once, with CloseHandle.
//   SetFilePointer(handle, 0, nullptr, FILE_BEGIN), then ReadFile(handle, buffer, 512, &read,
//       nullptr)  one sector at the start of the drive, before its inquiry; neither result is
//       read, and ReadFile writes at most the 512 bytes asked for.
//   GetLogicalDriveStringsA(size, buffer)  the roots as "X:\" strings, each ended by a zero,
//       and a final zero. Returns the characters written without that final zero when they
//       fit; otherwise writes nothing the library reads and returns the size the list needs,
//       and the library asks again with that size. Only the characters returned are read.
//   CloseHandle(handle)  a handle CreateFileA gave; the result is not read.
//
// Commands (pass-through transport)
//   DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, area, 65600, area, 65600, &returned,
//       nullptr)  in and out are the same area: the 44-byte SCSI_PASS_THROUGH header (the
//       32-bit layout), 18 sense bytes at 44, the data at 62. Nonzero when the request reached
//       the device, whatever its status (a check condition is not examined); the port then
//       writes the header back with DataTransferLength the data bytes it moved (fewer on an
//       underrun) and data-in bytes at DataBufferOffset, and writes nothing outside the area.
//       Zero when it did not, with GetLastError's code set.
//   GetLastError()  the code of the call that just failed; read only right after one.
//   FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
//       FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
//       (char *)&text, 0, nullptr)  the system's text for a code. The buffer argument is a
//       char ** that receives a zero-ended block, freed with LocalFree; 0 (no block) when the
//       system has no text for the code.
//   LocalFree(block)  a block FormatMessageA gave; the result is not read.
//
// The bulk bridge (bulk transport)
//   LoadLibraryA("hxbridge.dll")  null when there is none. Every success takes one reference,
//       and FreeLibrary(module) gives one back; the library holds at most one.
//   GetProcAddress(module, name)  the four cdecl USBTEST_* entry points by name (their types
//       and contract are in frame/state.h); null for one the bridge lacks.
//
// The heap
//   GetProcessHeap(), HeapAlloc(heap, 0, bytes), HeapFree(heap, 0, block)  the one heap of all
//       the library's blocks, those ZOLT1_ReadFile hands out too. HeapAlloc returns null when
//       out of memory (it never raises) and leaves the contents undefined; bytes is never 0.
//       HeapFree takes only blocks HeapAlloc gave, each once.
//
// The trace channel
//   FindWindowA("TMainFrame", "TRACE Window")  the viewer, or null; looked up for every line.
//   wvsprintfA(out, format, arguments)  out holds 1,025 characters; the formats use %d, %u,
//       %s, %02d and %08X with 32-bit arguments only, and write at most 1,024 characters and a
//       zero.
//   SendMessageA(viewer, WM_COPYDATA, 0, (LPARAM)&record)  synchronous: it returns after the
//       viewer has handled the message, so the record and its line may live on the caller's
//       stack. The result is not read; a window that went away is no failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

namespace win {
using ::BOOL;
using ::COPYDATASTRUCT;
using ::DWORD;
using ::FARPROC;
using ::HANDLE;
using ::HLOCAL;
using ::HMODULE;
using ::HWND;
using ::LONG;
using ::LPARAM;
using ::LRESULT;
using ::OSVERSIONINFOA;
using ::SCSI_PASS_THROUGH;
using ::UINT;
using ::WPARAM;

using ::CloseHandle;
using ::CreateFileA;
using ::DeviceIoControl;
using ::FindWindowA;
using ::FormatMessageA;
using ::FreeLibrary;
using ::GetLastError;
using ::GetLogicalDriveStringsA;
using ::GetProcAddress;
using ::GetProcessHeap;
using ::GetVersionExA;
using ::HeapAlloc;
using ::HeapFree;
using ::LoadLibraryA;
using ::LocalFree;
using ::ReadFile;
using ::SendMessageA;
using ::SetFilePointer;
using ::wvsprintfA;

// The request area's offsets are fixed for the 32-bit layout of the header.
static_assert(sizeof(SCSI_PASS_THROUGH) == 44, "zoltapi.dll is built for the 32-bit SCSI_PASS_THROUGH");
}  // namespace win

#else  // the emulated host

namespace win {
using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HANDLE = void *;
using HWND = HANDLE;
using HMODULE = HANDLE;
using HLOCAL = HANDLE;
using FARPROC = void (*)();

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

struct COPYDATASTRUCT {
  std::uintptr_t dwData;
  DWORD cbData;
  void *lpData;
};

// The 32-bit layout on every build, so the request area's offsets are those of the real DLL.
struct SCSI_PASS_THROUGH {
  std::uint16_t Length;
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;
  std::uint32_t DataBufferOffset;
  std::uint32_t SenseInfoOffset;
  std::uint8_t Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);

BOOL GetVersionExA(OSVERSIONINFOA *info);
HANDLE CreateFileA(const char *path, DWORD access, DWORD share, void *security, DWORD disposition, DWORD flags,
                   HANDLE template_file);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distance_high, DWORD method);
BOOL ReadFile(HANDLE file, void *buffer, DWORD size, DWORD *read, void *overlapped);
DWORD GetLogicalDriveStringsA(DWORD size, char *buffer);
BOOL CloseHandle(HANDLE handle);
BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size, DWORD *returned,
                     void *overlapped);
HMODULE LoadLibraryA(const char *name);
FARPROC GetProcAddress(HMODULE module, const char *name);
BOOL FreeLibrary(HMODULE module);
DWORD GetLastError();
DWORD FormatMessageA(DWORD flags, const void *source, DWORD id, DWORD language, char *buffer, DWORD size,
                     va_list *arguments);
HLOCAL LocalFree(HLOCAL memory);
HANDLE GetProcessHeap();
void *HeapAlloc(HANDLE heap, DWORD flags, std::size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void *memory);
int wvsprintfA(char *out, const char *format, va_list arguments);
HWND FindWindowA(const char *class_name, const char *title);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
}  // namespace win

#define INVALID_HANDLE_VALUE (reinterpret_cast<win::HANDLE>(static_cast<std::intptr_t>(-1)))
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_BEGIN 0u
#define IOCTL_SCSI_PASS_THROUGH 0x0004D004u
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define WM_COPYDATA 0x004Au
#define VER_PLATFORM_WIN32_NT 2u
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((static_cast<win::DWORD>(s) << 10) | static_cast<win::DWORD>(p))
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u

#endif
