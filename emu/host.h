// The emulated Windows host behind the platform seam (src/win/win.h) on non-Windows builds:
// the Windows version, the physical drives and volumes with the devices behind them, the bulk
// bridge hxbridge.dll, trace viewer windows, system error texts, the library's heap, a log of
// platform calls, and fault injection for all of them.
//
// One Host per process (Host::Get()); Reset() makes a fresh machine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "firmware.h"
#include "win/seam.h"

// Win32 constants the library never uses, for the emulated host and the tests that drive it
// (on Windows they are the platform's own).
#if !defined(_WIN32)
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u
#endif

namespace emu {

using DWORD = std::uint32_t;

// System error codes the emulated host uses.
inline constexpr DWORD kErrorInvalidFunction = 1;
inline constexpr DWORD kErrorFileNotFound = 2;
inline constexpr DWORD kErrorAccessDenied = 5;
inline constexpr DWORD kErrorInvalidHandle = 6;
inline constexpr DWORD kErrorNotReady = 21;
inline constexpr DWORD kErrorGenFailure = 31;
inline constexpr DWORD kErrorInvalidParameter = 87;
inline constexpr DWORD kErrorModNotFound = 126;
inline constexpr DWORD kErrorProcNotFound = 127;
inline constexpr DWORD kErrorNegativeSeek = 131;
inline constexpr DWORD kErrorIoDevice = 1117;
inline constexpr DWORD kErrorInvalidWindowHandle = 1400;
inline constexpr DWORD kErrorMrMidNotFound = 317;  // FormatMessage: no text for the code

// What sits at a physical drive number or a drive letter.
struct Drive {
  enum Kind { kAbsent, kOpenFails, kPlainDisk, kInquiryFails, kDevice } kind = kAbsent;
  DWORD error = kErrorAccessDenied;                    // kOpenFails: CreateFileA's error; kInquiryFails: the ioctl's
  std::string vendor = "ACME", product = "PlainDisk";  // kPlainDisk identity
  std::shared_ptr<Firmware> firmware;                  // kDevice

  static Drive Absent() { return {}; }
  static Drive OpenFails(DWORD code);
  static Drive PlainDisk(const std::string &vendor, const std::string &product);
  static Drive InquiryFails(DWORD code);
  static Drive Device(std::shared_ptr<Firmware> firmware);
};

// A top-level window; a viewer records every WM_COPYDATA it receives.
struct Window {
  std::string class_name, title;
  std::uintptr_t handle = 0;  // its HWND: unique in a process run, never reused
  struct Message {
    std::uintptr_t wparam, dwData;
    DWORD cbData;
    std::vector<std::uint8_t> bytes;  // the cbData bytes lpData pointed to
    std::string Text() const;         // the bytes up to the first zero
  };
  std::vector<Message> received;
  bool keep_received = true;                        // false: messages go to on_message only (a tool keeps no record)
  std::function<void(const Message &)> on_message;  // optional, e.g. print to stderr
  // Closed for now, as a viewer that stops and starts again: FindWindowA passes it over, so the
  // library neither formats nor sends a line meanwhile. A tool that reads no line for a while
  // closes its viewer so.
  bool closed = false;
  std::vector<std::string> Lines() const;           // Text() of every message
};

// One DeviceIoControl as the host saw it.
struct IoctlRecord {
  void *handle;
  DWORD code, in_size, out_size;
  bool in_equals_out;
  std::uint8_t header[44];  // the SCSI_PASS_THROUGH header as passed
  bool ok;
};

class Host {
 public:
  static Host &Get();
  void Reset();  // Windows XP, no drives, no windows, no bridge, no faults, empty logs

  // --- Windows version -------------------------------------------------------------------
  DWORD platform_id = 2, major = 5, minor = 1, build = 2600;
  bool version_query_fails = false;

  // --- disks ---------------------------------------------------------------------------------
  // A device drive whose firmware has lost power fails every request with kErrorIoDevice, as a
  // disk that has gone from the bus would; a check condition would pass unnoticed.
  Drive physical[16];
  std::map<char, Drive> volumes;           // by upper-case letter
  std::optional<std::string> drive_roots;  // raw list ("C:\\\0D:\\\0\0"); default: volumes' letters
  std::vector<IoctlRecord> ioctls;         // every DeviceIoControl
  int OpenHandles() const;                 // handles created and not closed
  std::vector<std::string> opened_paths;   // every CreateFileA path, in order

  // Fault: the Nth DeviceIoControl from now (1 = the next) fails with this code.
  void FailIoctl(unsigned nth, DWORD code);
  // Fault: a data-in request of the Nth DeviceIoControl delivers only `bytes` bytes.
  void ShortIoctl(unsigned nth, std::uint32_t bytes);

  // --- the bulk bridge hxbridge.dll ------------------------------------------------------------
  Bridge bridge;                     // the device side; bridge.firmware is the device behind it
  bool bridge_installed = false;     // LoadLibraryA("hxbridge.dll") finds it
  std::string bridge_missing_entry;  // an entry point GetProcAddress does not find
  int bridge_refcount = 0;           // LoadLibraryA minus FreeLibrary

  // --- windows and error texts ---------------------------------------------------------------
  Window &AddWindow(const std::string &class_name, const std::string &title);
  Window &AddViewer() { return AddWindow("TMainFrame", "TRACE Window"); }
  void RemoveWindow(const Window &window);
  std::map<DWORD, std::string> error_texts;      // FormatMessageA's texts, "...\r\n" endings
  std::vector<std::unique_ptr<Window>> windows;  // top-level windows, in creation order
  int local_allocs = 0;                          // FormatMessageA buffers not yet LocalFree'd

  // --- the library's heap ----------------------------------------------------------------------
  // Fault: the Nth HeapAlloc from now (1 = the next) fails; 0 = never. fail_all_after keeps
  // failing from then on.
  void FailHeap(unsigned nth, bool fail_all_after = false);
  // A check for tests: a block asked for without HEAP_ZERO_MEMORY comes filled with 0xCD, so
  // that relying on its contents shows. Windows makes no such fill, and for a program that only
  // runs on the emulated host (zolt) it is pure cost: the whole image, at every mount. Reset()
  // turns it back on.
  bool heap_fill = true;
  long heap_live = 0;  // blocks HeapAlloc'd and not HeapFree'd since Reset()
  unsigned long heap_allocations = 0;
  unsigned long heap_bad_frees = 0;  // HeapFree of a block the heap never gave out (or freed twice)

  // --- log of platform calls ----------------------------------------------------------------
  bool log_calls = true;
  std::vector<std::string> calls;  // "CreateFileA \\.\PhysicalDrive0", "CloseHandle", ...
  void Log(std::string entry) {
    if (log_calls) calls.push_back(std::move(entry));
  }
  // A call's bare name: nothing is made of it unless the log is kept (a trace line looks the
  // viewer up every time).
  void Log(const char *entry) {
    if (log_calls) calls.emplace_back(entry);
  }

  DWORD last_error = 0;

  // Implementation state used by the seam functions (emu/winapi.cpp).
  struct Impl;
  Impl &impl();

 private:
  Host();
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu

namespace seam {
// The emulated machine's table of the seam's calls, over Host::Get().
const Host &Emulated();
}  // namespace seam
