// The seam's calls on a real Linux machine. The library reaches the device only through
// CreateFileA on "\\.\PhysicalDriveN" and DeviceIoControl(IOCTL_SCSI_PASS_THROUGH); both become
// the SCSI generic driver's open and SG_IO. Everything else is what the library needs around
// them: error codes and texts, its heap, the bulk bridge library, the trace viewer.
#include "linux_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "win/wvsprintf.h"

namespace linuxhost {
namespace {

using win::BOOL;
using win::DWORD;
using win::HANDLE;

constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorSemTimeout = 121;
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorBusy = 170;
constexpr DWORD kErrorMrMidNotFound = 317;
constexpr DWORD kErrorOperationAborted = 995;
constexpr DWORD kErrorNoAccess = 998;
constexpr DWORD kErrorBusReset = 1111;
constexpr DWORD kErrorIoDevice = 1117;
constexpr DWORD kErrorDeviceNotConnected = 1167;
constexpr DWORD kErrorRequestAborted = 1235;
constexpr DWORD kErrorInvalidWindowHandle = 1400;

// The system's own texts for every code this host reports.
const std::map<DWORD, const char *> kErrorTexts = {
    {kErrorInvalidFunction, "Incorrect function.\r\n"},
    {kErrorFileNotFound, "The system cannot find the file specified.\r\n"},
    {kErrorTooManyOpenFiles, "The system cannot open the file.\r\n"},
    {kErrorAccessDenied, "Access is denied.\r\n"},
    {kErrorInvalidHandle, "The handle is invalid.\r\n"},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command.\r\n"},
    {kErrorGenFailure, "A device attached to the system is not functioning.\r\n"},
    {kErrorInvalidParameter, "The parameter is incorrect.\r\n"},
    {kErrorSemTimeout, "The semaphore timeout period has expired.\r\n"},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small.\r\n"},
    {kErrorModNotFound, "The specified module could not be found.\r\n"},
    {kErrorProcNotFound, "The specified procedure could not be found.\r\n"},
    {kErrorBusy, "The requested resource is in use.\r\n"},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {kErrorNoAccess, "Invalid access to memory location.\r\n"},
    {kErrorBusReset, "The I/O bus was reset.\r\n"},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error.\r\n"},
    {kErrorDeviceNotConnected, "The device is not connected.\r\n"},
    {kErrorRequestAborted, "The request was aborted.\r\n"},
    {kErrorInvalidWindowHandle, "Invalid window handle.\r\n"},
};

constexpr DWORD kInvalidSetFilePointer = 0xFFFFFFFFu;
constexpr DWORD kPlatformWindows = 1;  // VER_PLATFORM_WIN32_WINDOWS: 95, 98, Me
constexpr DWORD kPlatformNt = 2;       // VER_PLATFORM_WIN32_NT
constexpr DWORD kHeapZeroMemory = 0x00000008u;
constexpr unsigned kDriverSense = 0x08;
constexpr unsigned kDriverTimeout = 0x06;
constexpr unsigned kDriverMask = 0x0F;

// Values that are never memory: the one heap and the one viewer window.
const std::uintptr_t kProcessHeap = 0x00140000;
const std::uintptr_t kViewerWindow = 0x00010010;

struct OpenDrive {
  int fd = -1;
  std::uint64_t position = 0;
};

struct State {
  std::map<std::uintptr_t, OpenDrive> drives;
  std::uintptr_t next_handle = 0x104;  // as Windows counts handles: never zero, never -1
  DWORD last_error = 0;
  std::function<void(const std::string &)> viewer;
  bool viewer_paused = false;
};

// Never destroyed: the library's unload runs after static destructors and still closes handles.
State &S() {
  static State *state = new State;
  return *state;
}

BOOL Fail(DWORD code) {
  S().last_error = code;
  return 0;
}

OpenDrive *Find(HANDLE handle) {
  auto it = S().drives.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == S().drives.end() ? nullptr : &it->second;
}

// "\\.\PhysicalDriveN", N 0 to 15 in plain decimal, the object name case-blind as on Windows.
// Nothing else names a drive: the number is all that reaches the node's path.
bool ParsePhysicalDrive(const char *path, int *number) {
  static const char kPrefix[] = "\\\\.\\physicaldrive";
  const std::size_t n = sizeof kPrefix - 1;
  if (std::strlen(path) < n + 1 || std::strlen(path) > n + 2) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(path[i])) != kPrefix[i]) return false;
  }
  const char *digits = path + n;
  if (!std::all_of(digits, digits + std::strlen(digits), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (digits[1] != '\0' && digits[0] == '0') return false;
  *number = std::atoi(digits);
  return *number <= 15;
}

BOOL GetVersionExA(win::OSVERSIONINFOA *info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(win::OSVERSIONINFOA)) return Fail(kErrorInvalidParameter);
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (UsbRouteAsked()) {
    // Windows 98 second edition; 9x keeps the version in the build number's high word.
    info->dwPlatformId = kPlatformWindows;
    info->dwMajorVersion = 4;
    info->dwMinorVersion = 10;
    info->dwBuildNumber = 4u << 24 | 10u << 16 | 2222u;
  } else {
    info->dwPlatformId = kPlatformNt;
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 2600;
  }
  return 1;
}

HANDLE CreateFileA(const char *path, DWORD access, DWORD, void *, DWORD disposition, DWORD, HANDLE) {
  if (path == nullptr || disposition != OPEN_EXISTING) {
    Fail(kErrorInvalidParameter);
    return INVALID_HANDLE_VALUE;
  }
  int number = 0;
  if (!ParsePhysicalDrive(path, &number)) {
    // Volumes and every other object: this machine has none.
    Fail(kErrorFileNotFound);
    return INVALID_HANDLE_VALUE;
  }
  // The generic node, never the disk node: the disk driver refuses vendor opcodes to a user
  // without CAP_SYS_RAWIO, and sg passes them only on a node opened for writing. Non-blocking
  // so an open never waits for another opener; SG_IO itself still waits for its command.
  const bool read = (access & GENERIC_READ) != 0, write = (access & GENERIC_WRITE) != 0;
  const int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  const int fd = ::open(SgPath(number).c_str(), mode | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail(ErrorFromErrno(errno, Call::kOpen));
    return INVALID_HANDLE_VALUE;
  }
  State &s = S();
  const std::uintptr_t value = s.next_handle;
  s.next_handle += 4;
  s.drives[value] = OpenDrive{fd, 0};
  return reinterpret_cast<HANDLE>(value);
}

BOOL CloseHandle(HANDLE handle) {
  auto it = S().drives.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == S().drives.end()) return Fail(kErrorInvalidHandle);
  ::close(it->second.fd);
  S().drives.erase(it);
  return 1;
}

DWORD SetFilePointer(HANDLE file, win::LONG distance, win::LONG *distance_high, DWORD method) {
  OpenDrive *drive = Find(file);
  if (drive == nullptr) {
    Fail(kErrorInvalidHandle);
    return kInvalidSetFilePointer;
  }
  const std::int64_t move = distance_high
                                ? static_cast<std::int64_t>(
                                      static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distance_high)) << 32 |
                                      static_cast<std::uint32_t>(distance))
                                : std::int64_t{distance};
  std::int64_t base = 0;
  switch (method) {
    case FILE_BEGIN: break;
    case 1: base = static_cast<std::int64_t>(drive->position); break;      // FILE_CURRENT
    default: Fail(kErrorInvalidParameter); return kInvalidSetFilePointer;  // FILE_END: an sg node has no size
  }
  if (move < 0 && base < -move) {
    Fail(131);  // ERROR_NEGATIVE_SEEK
    return kInvalidSetFilePointer;
  }
  drive->position = static_cast<std::uint64_t>(base + move);
  if (distance_high) *distance_high = static_cast<win::LONG>(drive->position >> 32);
  return static_cast<DWORD>(drive->position);
}

// A generic node has no byte stream: read() on it waits for (or, non-blocking, refuses with
// EAGAIN) the answer to a command written before. The sectors are not the library's business,
// so the read fails plainly and sends the device nothing.
BOOL ReadFile(HANDLE file, void *, DWORD, DWORD *read, void *) {
  if (read) *read = 0;
  if (Find(file) == nullptr) return Fail(kErrorInvalidHandle);
  return Fail(kErrorInvalidFunction);
}

// No drive letters: discovery's volume walk finds nothing to try.
DWORD GetLogicalDriveStringsA(DWORD size, char *buffer) {
  if (buffer != nullptr && size >= 1) buffer[0] = '\0';
  return 0;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size, DWORD *returned,
                     void *) {
  OpenDrive *drive = Find(device);
  if (drive == nullptr) return Fail(kErrorInvalidHandle);
  if (code != IOCTL_SCSI_PASS_THROUGH) return Fail(kErrorInvalidFunction);
  if (returned == nullptr || in == nullptr || out == nullptr || in_size < sizeof(win::SCSI_PASS_THROUGH) ||
      out_size < sizeof(win::SCSI_PASS_THROUGH)) {
    return Fail(kErrorInvalidParameter);
  }
  // Buffered as Windows buffers it: the request is read from `in` and answered in `out`.
  if (in != out) std::memmove(out, in, std::min(in_size, out_size));
  auto *area = static_cast<std::uint8_t *>(out);
  win::SCSI_PASS_THROUGH spt;
  std::memcpy(&spt, area, sizeof spt);
  const std::uint64_t data_end = std::uint64_t{spt.DataBufferOffset} + spt.DataTransferLength;
  const std::uint64_t sense_end = std::uint64_t{spt.SenseInfoOffset} + spt.SenseInfoLength;
  const bool data_in = spt.DataIn == SCSI_IOCTL_DATA_IN;
  if (spt.Length != sizeof spt || spt.CdbLength < 1 || spt.CdbLength > 16 || spt.DataIn > 2 ||
      (spt.DataIn == 2 && spt.DataTransferLength != 0) || data_end > out_size || sense_end > out_size ||
      (!data_in && data_end > in_size) || (spt.DataTransferLength != 0 && spt.DataBufferOffset < sizeof spt) ||
      (spt.SenseInfoLength != 0 && spt.SenseInfoOffset < sizeof spt)) {
    return Fail(kErrorInvalidParameter);
  }

  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmd_len = spt.CdbLength;
  io.cmdp = spt.Cdb;
  io.dxfer_len = spt.DataTransferLength;
  io.dxfer_direction = spt.DataTransferLength == 0 ? SG_DXFER_NONE : data_in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
  io.dxferp = spt.DataTransferLength == 0 ? nullptr : area + spt.DataBufferOffset;
  io.mx_sb_len = spt.SenseInfoLength;
  io.sbp = spt.SenseInfoLength == 0 ? nullptr : area + spt.SenseInfoOffset;
  io.timeout = spt.TimeOutValue >= UINT_MAX / 1000 ? UINT_MAX : spt.TimeOutValue * 1000u;
  if (::ioctl(drive->fd, SG_IO, &io) < 0) return Fail(ErrorFromErrno(errno, Call::kIoctl));

  // The transport's word first; only then what the device said (sg3_utils keeps the same order).
  if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
    if (io.host_status != 0) return Fail(ErrorFromHostStatus(io.host_status));
    if (const DWORD error = ErrorFromDriverStatus(io.driver_status)) return Fail(error);
  }
  // What came back is the driver's count; a count it cannot have moved is read as nothing moved.
  const std::uint32_t moved = io.resid <= 0 ? spt.DataTransferLength
                              : static_cast<std::uint32_t>(io.resid) >= spt.DataTransferLength
                                  ? 0
                                  : spt.DataTransferLength - static_cast<std::uint32_t>(io.resid);
  // A check condition is an answer, as on Windows: the request succeeds with the status and the
  // sense the device gave; the caller decides what it means.
  spt.ScsiStatus = io.status;
  spt.SenseInfoLength = io.status != 0 ? std::min<std::uint8_t>(io.sb_len_wr, spt.SenseInfoLength) : 0;
  spt.DataTransferLength = moved;
  std::memcpy(area, &spt, sizeof spt);
  *returned = spt.DataBufferOffset + moved;
  return 1;
}

// The bulk bridge: hxbridge.dll by any spelling is libhxbridge.so, beside the module that holds
// this host first (libzoltemu.so, or a program with the host linked in), then in ../lib/zoltapi
// and ../lib beside it (such a program installed in PREFIX/bin), then wherever the loader looks.
win::HMODULE LoadLibraryA(const char *name) {
  std::string file = name ? name : "";
  const std::size_t slash = file.find_last_of("\\/");
  if (slash != std::string::npos) file.erase(0, slash + 1);
  std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
  if (file != "hxbridge.dll" && file != "hxbridge") {
    Fail(kErrorModNotFound);
    return nullptr;
  }
  void *module = nullptr;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&Real), &self) != 0 && self.dli_fname != nullptr) {
    std::string beside = self.dli_fname;
    const std::size_t end = beside.find_last_of('/');
    for (const char *place : {"", "../lib/zoltapi/", "../lib/"}) {
      if (module != nullptr || end == std::string::npos) break;
      module = dlopen((beside.substr(0, end + 1) + place + "libhxbridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  if (module == nullptr) module = dlopen("libhxbridge.so", RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) Fail(kErrorModNotFound);
  return module;
}

win::FARPROC GetProcAddress(win::HMODULE module, const char *name) {
  if (module == nullptr || name == nullptr) {
    Fail(module == nullptr ? kErrorInvalidHandle : kErrorProcNotFound);
    return nullptr;
  }
  void *symbol = dlsym(module, name);
  if (symbol == nullptr) {
    Fail(kErrorProcNotFound);
    return nullptr;
  }
  return reinterpret_cast<win::FARPROC>(symbol);
}

BOOL FreeLibrary(win::HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) return Fail(kErrorInvalidHandle);
  return 1;
}

DWORD GetLastError() { return S().last_error; }

DWORD FormatMessageA(DWORD flags, const void *, DWORD id, DWORD, char *buffer, DWORD size, va_list *) {
  const DWORD required = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if ((flags & required) != required || (flags & ~(required | FORMAT_MESSAGE_ALLOCATE_BUFFER)) != 0 ||
      buffer == nullptr) {
    Fail(kErrorInvalidParameter);
    return 0;
  }
  const auto it = kErrorTexts.find(id);
  if (it == kErrorTexts.end()) {
    Fail(kErrorMrMidNotFound);
    return 0;
  }
  const std::size_t length = std::strlen(it->second);
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0) {
    if (size < length + 1) {
      Fail(kErrorInsufficientBuffer);
      return 0;
    }
    std::memcpy(buffer, it->second, length + 1);
    return static_cast<DWORD>(length);
  }
  // With ALLOCATE_BUFFER the argument is really a char**, and size a minimum to allocate.
  char *block = static_cast<char *>(std::malloc(std::max<std::size_t>(length + 1, size)));
  if (block == nullptr) {
    Fail(kErrorNotEnoughMemory);
    return 0;
  }
  std::memcpy(block, it->second, length + 1);
  std::memcpy(buffer, &block, sizeof block);
  return static_cast<DWORD>(length);
}

win::HLOCAL LocalFree(win::HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(kProcessHeap); }

void *HeapAlloc(HANDLE heap, DWORD flags, std::size_t bytes) {
  if (reinterpret_cast<std::uintptr_t>(heap) != kProcessHeap) return nullptr;
  if (bytes == 0) bytes = 1;
  return (flags & kHeapZeroMemory) ? std::calloc(1, bytes) : std::malloc(bytes);
}

BOOL HeapFree(HANDLE heap, DWORD, void *memory) {
  if (reinterpret_cast<std::uintptr_t>(heap) != kProcessHeap) return Fail(kErrorInvalidParameter);
  std::free(memory);
  return 1;
}

int wvsprintfA(char *out, const char *format, va_list arguments) { return seam::FormatWin32(out, format, arguments); }

win::HWND FindWindowA(const char *class_name, const char *title) {
  if (!S().viewer || S().viewer_paused) return nullptr;
  if (class_name != nullptr && std::strcmp(class_name, "TMainFrame") != 0) return nullptr;
  if (title != nullptr && std::strcmp(title, "TRACE Window") != 0) return nullptr;
  return reinterpret_cast<win::HWND>(kViewerWindow);
}

win::LRESULT SendMessageA(win::HWND window, win::UINT message, win::WPARAM, win::LPARAM lparam) {
  if (reinterpret_cast<std::uintptr_t>(window) != kViewerWindow || !S().viewer) {
    Fail(kErrorInvalidWindowHandle);
    return 0;
  }
  if (message != WM_COPYDATA || lparam == 0) return 0;
  win::COPYDATASTRUCT record;
  std::memcpy(&record, reinterpret_cast<const void *>(lparam), sizeof record);
  const char *bytes = static_cast<const char *>(record.lpData);
  if (bytes == nullptr) return 0;
  // A copy: the sink may replace the viewer.
  const auto sink = S().viewer;
  sink(std::string(bytes, std::find(bytes, bytes + record.cbData, '\0')));
  return 1;
}

}  // namespace

const seam::Host &Real() {
  static const seam::Host host{
      .name = "linux",
      .GetVersionExA = GetVersionExA,
      .CreateFileA = CreateFileA,
      .SetFilePointer = SetFilePointer,
      .ReadFile = ReadFile,
      .GetLogicalDriveStringsA = GetLogicalDriveStringsA,
      .CloseHandle = CloseHandle,
      .DeviceIoControl = DeviceIoControl,
      .LoadLibraryA = LoadLibraryA,
      .GetProcAddress = GetProcAddress,
      .FreeLibrary = FreeLibrary,
      .GetLastError = GetLastError,
      .FormatMessageA = FormatMessageA,
      .LocalFree = LocalFree,
      .GetProcessHeap = GetProcessHeap,
      .HeapAlloc = HeapAlloc,
      .HeapFree = HeapFree,
      .wvsprintfA = wvsprintfA,
      .FindWindowA = FindWindowA,
      .SendMessageA = SendMessageA,
  };
  return host;
}

bool UsbRouteAsked() {
  const char *route = std::getenv(kTransportVariable);
  return route != nullptr && std::strcmp(route, "usb") == 0;
}

void SetViewer(std::function<void(const std::string &line)> sink) { S().viewer = std::move(sink); }

void PauseViewer(bool paused) { S().viewer_paused = paused; }

std::string SgPath(int number) { return "/dev/sg" + std::to_string(number); }

win::DWORD ErrorFromErrno(int error, Call call) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENXIO:
    case ENODEV: return call == Call::kOpen ? kErrorFileNotFound : kErrorDeviceNotConnected;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBUSY: return kErrorBusy;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EINVAL: return kErrorInvalidParameter;
    case EFAULT: return kErrorNoAccess;
    case ETIMEDOUT: return kErrorSemTimeout;
    case EINTR: return kErrorOperationAborted;
    case EIO: return kErrorIoDevice;
    case ENOTTY: return kErrorInvalidFunction;  // a node that is no SCSI generic node
    default: return kErrorGenFailure;
  }
}

win::DWORD ErrorFromHostStatus(unsigned host_status) {
  switch (host_status) {
    case 0x01:                                   // DID_NO_CONNECT
    case 0x04: return kErrorDeviceNotConnected;  // DID_BAD_TARGET
    case 0x02: return kErrorBusy;                // DID_BUS_BUSY
    case 0x03: return kErrorSemTimeout;          // DID_TIME_OUT
    case 0x05: return kErrorRequestAborted;      // DID_ABORT
    case 0x08: return kErrorBusReset;            // DID_RESET
    default: return kErrorIoDevice;              // DID_ERROR, DID_PARITY, transport disrupted, ...
  }
}

win::DWORD ErrorFromDriverStatus(unsigned driver_status) {
  const unsigned driver = driver_status & kDriverMask;
  if (driver == 0 || driver == kDriverSense) return 0;
  return driver == kDriverTimeout ? kErrorSemTimeout : kErrorIoDevice;
}

}  // namespace linuxhost
