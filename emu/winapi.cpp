// The platform seam's functions (src/win/win.h) on the emulated host: each one behaves as its
// Win32 namesake does for the uses the library makes of it, against Host::Get().

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "host_impl.h"
#include "win/seam.h"
#include "win/win.h"
#include "win/wvsprintf.h"

using emu::Host;
using win::BOOL;
using win::DWORD;
using win::HANDLE;

namespace {

// Asks Host::Get() afresh on each use instead of keeping a reference, so every function here acts
// on whatever host that returns at the moment of the call.
Host &H() { return Host::Get(); }

// Its result is the Win32 FALSE, so BOOL functions can return it directly. Functions that fail
// with another value, such as INVALID_HANDLE_VALUE or a null pointer, call it for the error code
// and drop the result.
BOOL Fail(DWORD code) {
  H().last_error = code;
  return 0;
}

// Fixed values for the one loaded module and the one heap; neither is memory.
const std::uintptr_t kBridgeModule = 0x10000000;
const std::uintptr_t kProcessHeap = 0x00140000;

constexpr DWORD kInvalidSetFilePointer = 0xFFFFFFFFu;
constexpr DWORD kHeapZeroMemory = 0x00000008u;
constexpr std::uint8_t kCheckCondition = 0x02;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kSectorBytes = 512;

// Lengths are compared first, which keeps a[i] in range. The casts to unsigned char matter because
// std::tolower is undefined for negative values, which a plain char can hold.
bool IEquals(const std::string &a, const char *b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool IStartsWith(const std::string &a, const char *prefix) {
  return a.size() >= std::strlen(prefix) && IEquals(a.substr(0, std::strlen(prefix)), prefix);
}

// Tries the upper-case key and then the lower-case one, so a volume registered under either is
// found; if both exist the upper-case entry wins. Null means there is no such volume.
const emu::Drive *FindVolume(Host &h, char letter) {
  auto it = h.volumes.find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
  if (it == h.volumes.end()) it = h.volumes.find(static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
  return it == h.volumes.end() ? nullptr : &it->second;
}

// "\\.\PhysicalDriveN" (N 0..15 in plain decimal) or "\\.\X:"; object names are case-blind.
bool ParseDevicePath(const std::string &path, Host::Impl::OpenHandle *target) {
  if (path.size() < 5 || path.compare(0, 4, "\\\\.\\") != 0) return false;
  const std::string rest = path.substr(4);
  // "\\.\c:" leaves "c:" here and gives the volume letter 'C'. A longer rest, such as "c:\", is
  // not taken as a volume.
  if (rest.size() == 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    target->volume = true;
    target->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    return true;
  }
  if (!IStartsWith(rest, "PhysicalDrive")) return false;
  // 13 is the length of "PhysicalDrive", which the test above has just matched.
  const std::string digits = rest.substr(13);
  // A leading zero is accepted only for "0" itself: "7" and "10" pass, "07" and "007" do not. The
  // two-digit limit, together with the digits-only test that follows, means std::stoi can neither
  // throw nor overflow.
  if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(digits);
  // This bound is what lets CreateFileA index h.physical with the number unchecked.
  if (n > 15) return false;
  target->volume = false;
  target->drive = n;
  return true;
}

// Null stands for a handle that was never issued or is already closed, since CloseHandle erases
// the entry. The pointer refers to the stored entry itself, so SetFilePointer and ReadFile move
// the real file position through it.
Host::Impl::OpenHandle *FindHandle(HANDLE handle) {
  auto &handles = H().impl().handles;
  auto it = handles.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == handles.end() ? nullptr : &it->second;
}

// The drive list as the system would return it: root strings, each NUL-terminated, then one
// more NUL. A raw list may or may not carry its own terminators; embedded empty strings stay.
std::string DriveList(Host &h) {
  std::string list;
  // A configured list replaces the one derived from the volumes. Its trailing NULs are stripped
  // and one is put back, so the result ends the same way whether or not the raw list was
  // terminated.
  if (h.drive_roots) {
    list = *h.drive_roots;
    while (!list.empty() && list.back() == '\0') list.pop_back();
    if (!list.empty()) list.push_back('\0');
  } else {
    for (const auto &[letter, drive] : h.volumes) {
      // Only absent drives are left out. A volume whose open fails is still listed, so a caller
      // can meet a root here that CreateFileA then refuses.
      if (drive.kind == emu::Drive::kAbsent) continue;
      list.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
      list.append(":\\");
      list.push_back('\0');
    }
  }
  // With no drives the list is this single NUL, so its size is never zero and the subtraction in
  // GetLogicalDriveStringsA cannot wrap.
  list.push_back('\0');
  return list;
}

// The answer DeviceIoControl gives for a command that a plain disk does not support.
std::array<std::uint8_t, wire::kSenseDataBytes> IllegalRequestSense() {
  std::array<std::uint8_t, wire::kSenseDataBytes> sense{};
  wire::StoreFixedSense(sense.data(), wire::kSenseKeyIllegalRequest, 0x20);  // invalid operation code
  return sense;
}

}  // namespace

// The bulk bridge's entry points as GetProcAddress hands them out.
extern "C" {
// The four bridge functions stay callable through a pointer kept after FreeLibrary, because they
// are ordinary functions of this program. The reference count check turns such a late call into a
// recorded protocol error and a 0 result instead of passing it to the bridge.
static std::uint8_t HxOpenDevice() {
  Host &h = H();
  h.Log("USBTEST_OpenDevice");
  if (h.bridge_refcount <= 0) {
    h.bridge.protocol_errors.push_back("USBTEST_OpenDevice called while hxbridge.dll is not loaded");
    return 0;
  }
  return h.bridge.OpenDevice();
}

static std::uint8_t HxCloseDevice() {
  Host &h = H();
  h.Log("USBTEST_CloseDevice");
  if (h.bridge_refcount <= 0) {
    h.bridge.protocol_errors.push_back("USBTEST_CloseDevice called while hxbridge.dll is not loaded");
    return 0;
  }
  h.bridge.CloseDevice();
  return 1;
}

static std::uint8_t HxBulkRead(std::uint8_t pipe, std::uint32_t length, void *buffer, std::uint32_t *count) {
  Host &h = H();
  // Testing log_calls first avoids building the string on each transfer when logging is off.
  if (h.log_calls) h.Log("USBTEST_BulkRead " + std::to_string(pipe) + " " + std::to_string(length));
  if (h.bridge_refcount <= 0) {
    h.bridge.protocol_errors.push_back("USBTEST_BulkRead called while hxbridge.dll is not loaded");
    return 0;
  }
  return h.bridge.BulkRead(pipe, length, buffer, count);
}

static std::uint8_t HxBulkWrite(std::uint8_t pipe, std::uint32_t length, void *buffer, std::uint32_t *count) {
  Host &h = H();
  if (h.log_calls) h.Log("USBTEST_BulkWrite " + std::to_string(pipe) + " " + std::to_string(length));
  if (h.bridge_refcount <= 0) {
    h.bridge.protocol_errors.push_back("USBTEST_BulkWrite called while hxbridge.dll is not loaded");
    return 0;
  }
  return h.bridge.BulkWrite(pipe, length, buffer, count);
}
}

// The emulated machine's side of each seam call; win:: forwards here while it is the host in
// use (win/seam.h).
namespace emulated {
using namespace win;

// The caller must set dwOSVersionInfoSize beforehand; otherwise nothing is filled in. On the 9x
// platform the build number is packed with the version: 4.10 build 2222 becomes 0x040A08AE, so a
// caller has to mask the low word to get 2222. On other platforms the build is stored as it is.
BOOL GetVersionExA(OSVERSIONINFOA *info) {
  Host &h = H();
  h.Log("GetVersionExA");
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return Fail(emu::kErrorInvalidParameter);
  if (h.version_query_fails) return Fail(emu::kErrorInvalidParameter);
  info->dwMajorVersion = h.major;
  info->dwMinorVersion = h.minor;
  info->dwPlatformId = h.platform_id;
  // Windows 9x keeps the version in the high word of the build number.
  info->dwBuildNumber = h.platform_id == VER_PLATFORM_WIN32_WINDOWS
                            ? (h.major << 24 | (h.minor & 0xFF) << 16 | (h.build & 0xFFFF))
                            : h.build;
  // An empty service pack string, with the whole array cleared so that no bytes from the caller's
  // stack remain in it.
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return 1;
}

// Opens only existing devices, by physical drive number or volume letter. The requested access is
// not judged here but stored with the handle, and ReadFile and DeviceIoControl check it when the
// handle is used.
HANDLE CreateFileA(const char *path, DWORD access, DWORD, void *, DWORD disposition, DWORD, HANDLE) {
  Host &h = H();
  const std::string name = path ? path : "";
  if (h.log_calls) h.Log("CreateFileA " + name);
  // Recorded before any check, so refused opens and null paths (as an empty string) appear in the
  // list too.
  h.opened_paths.push_back(name);
  if (path == nullptr || disposition != OPEN_EXISTING) {
    Fail(emu::kErrorInvalidParameter);
    return INVALID_HANDLE_VALUE;
  }
  Host::Impl::OpenHandle target;
  const emu::Drive *drive = nullptr;
  if (ParseDevicePath(name, &target)) drive = target.volume ? FindVolume(h, target.letter) : &h.physical[target.drive];
  // A null drive covers both a path that did not parse and a volume letter that is not registered;
  // both look like a missing file to the caller.
  if (drive == nullptr || drive->kind == emu::Drive::kAbsent) {
    Fail(emu::kErrorFileNotFound);
    return INVALID_HANDLE_VALUE;
  }
  if (drive->kind == emu::Drive::kOpenFails) {
    Fail(drive->error);
    return INVALID_HANDLE_VALUE;
  }
  target.access = access;
  Host::Impl &s = h.impl();
  const std::uintptr_t value = s.next_handle;
  // Closing a handle does not give its value back, so a stale handle does not come to name a
  // device opened later.
  s.next_handle += 4;
  s.handles[value] = target;
  return reinterpret_cast<HANDLE>(value);
}

// Erasing the entry is both the lookup and the close. A second close of the same handle erases
// nothing and fails with an invalid handle error.
BOOL CloseHandle(HANDLE handle) {
  Host &h = H();
  h.Log("CloseHandle");
  if (h.impl().handles.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) return Fail(emu::kErrorInvalidHandle);
  return 1;
}

// Moves the position stored with the handle. The low 32 bits are returned, and the high part goes
// through distance_high when it is given. Positions past the end are accepted; a negative result
// is refused before the stored position changes.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distance_high, DWORD method) {
  Host &h = H();
  h.Log("SetFilePointer");
  Host::Impl::OpenHandle *open = FindHandle(file);
  if (open == nullptr) {
    Fail(emu::kErrorInvalidHandle);
    return kInvalidSetFilePointer;
  }
  // With a high part, the low part must be taken as unsigned. For 6 GiB (0x180000000) the caller
  // passes high 1 and low 0x80000000, which is negative as a LONG; sign extension would fill the
  // upper half with ones and lose the 1. Without a high part, distance is a signed 32-bit move.
  std::int64_t move = distance_high ? (std::int64_t{*distance_high} << 32) | static_cast<std::uint32_t>(distance)
                                    : std::int64_t{distance};
  const emu::Drive &drive = h.impl().DriveOf(h, *open);
  // Drives other than a device with firmware have no known size and count as empty, so a seek
  // relative to their end starts from 0.
  const std::int64_t size = drive.kind == emu::Drive::kDevice && drive.firmware
                                ? static_cast<std::int64_t>(drive.firmware->FlashSize())
                                : 0;
  std::int64_t base = 0;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case 1: base = static_cast<std::int64_t>(open->position); break;  // FILE_CURRENT
    case 2: base = size; break;                                       // FILE_END
    default: Fail(emu::kErrorInvalidParameter); return kInvalidSetFilePointer;
  }
  const std::int64_t position = base + move;
  if (position < 0) {
    Fail(emu::kErrorNegativeSeek);
    return kInvalidSetFilePointer;
  }
  open->position = static_cast<std::uint64_t>(position);
  if (distance_high) *distance_high = static_cast<LONG>(open->position >> 32);
  return static_cast<DWORD>(open->position);
}

// Reads from the handle's position and advances it only on success. The checks run from handle to
// access to arguments to drive state, and the first that fails sets the error code.
BOOL ReadFile(HANDLE file, void *buffer, DWORD size, DWORD *read, void *overlapped) {
  Host &h = H();
  h.Log("ReadFile");
  Host::Impl::OpenHandle *open = FindHandle(file);
  if (open == nullptr) return Fail(emu::kErrorInvalidHandle);
  if ((open->access & GENERIC_READ) == 0) return Fail(emu::kErrorAccessDenied);
  // A raw disk reads whole sectors at sector boundaries only.
  if ((read == nullptr && overlapped == nullptr) || (buffer == nullptr && size != 0) || size % kSectorBytes != 0 ||
      open->position % kSectorBytes != 0) {
    return Fail(emu::kErrorInvalidParameter);
  }
  const emu::Drive &drive = h.impl().DriveOf(h, *open);
  if (drive.kind == emu::Drive::kAbsent || drive.kind == emu::Drive::kOpenFails) return Fail(emu::kErrorGenFailure);
  auto *out = static_cast<std::uint8_t *>(buffer);
  // Clearing the whole buffer first makes everything the flash does not cover read as zeros: the
  // part past its end, and all of a drive that has no firmware.
  std::memset(out, 0, size);
  if (drive.kind == emu::Drive::kDevice && drive.firmware) {
    if (!drive.firmware->powered) return Fail(emu::kErrorIoDevice);
    const std::uint64_t flash_size = drive.firmware->FlashSize();
    // The test also protects the subtraction below, which is unsigned and would wrap for a
    // position past the end. With 65536 bytes of flash, a 1024-byte read at 65024 takes 512 bytes
    // from the flash and leaves 512 zeros.
    if (open->position < flash_size) {
      const std::size_t n = std::min<std::uint64_t>(size, flash_size - open->position);
      if (!drive.firmware->ReadFlash(open->position, out, n)) return Fail(emu::kErrorIoDevice);
    }
  }
  // The full size is counted even where the flash ended earlier, so a caller never sees a short
  // read or an end of file here.
  open->position += size;
  if (read) *read = size;
  return 1;
}

// For drives C and D the list takes 9 bytes. A null or smaller buffer is left untouched and 9 is
// returned, the size to allocate; on success the result is 8, without the final NUL. A caller
// tells the cases apart by comparing the result with the size it passed.
DWORD GetLogicalDriveStringsA(DWORD size, char *buffer) {
  Host &h = H();
  h.Log("GetLogicalDriveStringsA");
  const std::string list = DriveList(h);
  if (buffer == nullptr || size < list.size()) return static_cast<DWORD>(list.size());
  std::memcpy(buffer, list.data(), list.size());
  return static_cast<DWORD>(list.size() - 1);
}

// Runs one SCSI pass-through request: validate the caller's block, let the drive act on it, then
// write data, updated header and sense back into out. A command the drive refuses still makes the
// call succeed, with the refusal in ScsiStatus; a zero return means the request did not complete.
BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size, DWORD *returned,
                     void *) {
  Host &h = H();
  h.Log("DeviceIoControl");
  Host::Impl &s = h.impl();
  // Every call counts, including those refused below, so the positions for injected faults are
  // relative to all DeviceIoControl calls.
  const unsigned nth = ++s.ioctl_calls;
  const bool short_here = s.ioctl_short_at != 0 && nth == s.ioctl_short_at;
  // Each injected fault is used up by the call it was set for, even if that call is then refused
  // for another reason.
  if (short_here) s.ioctl_short_at = 0;
  const bool fail_here = s.ioctl_fail_at != 0 && nth == s.ioctl_fail_at;
  if (fail_here) s.ioctl_fail_at = 0;

  emu::IoctlRecord record{};
  record.handle = device;
  record.code = code;
  record.in_size = in_size;
  record.out_size = out_size;
  record.in_equals_out = in == out;
  // The header is captured before validation, so the record of a malformed request still shows
  // what was sent. A block too small to hold it leaves the recorded header zeroed.
  if (in != nullptr && in_size >= sizeof record.header) std::memcpy(record.header, in, sizeof record.header);
  record.ok = false;
  // All failures after this point go through this lambda, so that each call leaves exactly one
  // record, with ok still false.
  auto fail = [&](DWORD error) -> BOOL {
    h.ioctls.push_back(record);
    return Fail(error);
  };

  Host::Impl::OpenHandle *open = FindHandle(device);
  if (open == nullptr) return fail(emu::kErrorInvalidHandle);
  if (code != IOCTL_SCSI_PASS_THROUGH) return fail(emu::kErrorInvalidFunction);
  // Pass-through needs a handle opened for reading and writing.
  if ((open->access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE)) {
    return fail(emu::kErrorAccessDenied);
  }
  if (returned == nullptr || in == nullptr || out == nullptr || in_size < sizeof(SCSI_PASS_THROUGH) ||
      out_size < sizeof(SCSI_PASS_THROUGH)) {
    return fail(emu::kErrorInvalidParameter);
  }
  // Works on a local copy, so the caller's header stays unchanged until the whole result is
  // written at the end, and its alignment does not matter.
  SCSI_PASS_THROUGH spt;
  std::memcpy(&spt, in, sizeof spt);
  // The sums are made in 64 bits because both operands come from the caller. In 32 bits, offset
  // 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 and pass the range checks.
  const std::uint64_t data_end = std::uint64_t{spt.DataBufferOffset} + spt.DataTransferLength;
  const std::uint64_t sense_end = std::uint64_t{spt.SenseInfoOffset} + spt.SenseInfoLength;
  // Anything but an explicit data-out request is handled as data in, including the unspecified
  // direction.
  const bool data_in = spt.DataIn != SCSI_IOCTL_DATA_OUT;
  // Data and sense areas must lie inside out and behind the header, and outgoing data must also
  // lie inside in. The copies further down rely on these bounds and do not check again.
  if (spt.Length != sizeof(SCSI_PASS_THROUGH) || spt.CdbLength < 1 || spt.CdbLength > 16 || spt.DataIn > 2 ||
      data_end > out_size || sense_end > out_size || (!data_in && data_end > in_size) ||
      (spt.DataTransferLength != 0 && spt.DataBufferOffset < sizeof spt) ||
      (spt.SenseInfoLength != 0 && spt.SenseInfoOffset < sizeof spt)) {
    return fail(emu::kErrorInvalidParameter);
  }
  // Placed after validation and before the drive is touched, so an injected failure strikes a
  // well-formed request and has no effect on the device.
  if (fail_here) return fail(s.ioctl_fail_code);

  const emu::Drive &drive = s.DriveOf(h, *open);
  const std::uint32_t length = spt.DataTransferLength;
  // Data out: the device reads the caller's bytes where they lie (checked inside `in` above).
  // Data in: the device fills a block of the host's own, and only what it moved reaches the
  // caller, so a short transfer or a refused command leaves the rest of the buffer as it was.
  // That block needs no clearing: nothing of it beyond what the device wrote is ever copied.
  std::unique_ptr<std::uint8_t[]> staged;
  std::uint8_t *data = static_cast<std::uint8_t *>(in) + spt.DataBufferOffset;
  if (data_in) {
    // At least one byte is allocated, so a request without data still passes a valid pointer on.
    staged.reset(new std::uint8_t[length != 0 ? length : 1]);
    data = staged.get();
  }
  std::uint32_t moved = 0;
  bool check = false;
  std::array<std::uint8_t, wire::kSenseDataBytes> sense{};

  switch (drive.kind) {
    case emu::Drive::kAbsent:
    case emu::Drive::kOpenFails: return fail(emu::kErrorGenFailure);  // the drive went away after it was opened
    case emu::Drive::kInquiryFails: return fail(drive.error);
    case emu::Drive::kPlainDisk: {
      const bool inquiry = spt.CdbLength >= wire::kInquiryCdbBytes && spt.Cdb[0] == wire::kScsiInquiry &&
                           (spt.Cdb[1] & 0x01) == 0 && spt.Cdb[2] == 0;
      // An INQUIRY sent in the data-out direction is only accepted without data, because the
      // answer is written to data, which would then be the caller's own input.
      if (inquiry && (data_in || length == 0)) {
        const auto identity = emu::MakeInquiryData(drive.vendor, drive.product);
        // The answer is cut to the smallest of three limits: the standard data's length, the
        // allocation length in the command and the caller's buffer. If the command allows 36 bytes
        // but the buffer holds 8, at most 8 are moved.
        moved = std::min<std::uint32_t>({wire::kStandardInquiryBytes, spt.Cdb[wire::kInquiryAllocationLength], length});
        std::memcpy(data, identity.data(), moved);
      } else {
        check = true;  // a plain disk knows no vendor commands
        sense = IllegalRequestSense();
      }
      break;
    }
    case emu::Drive::kDevice: {
      if (!drive.firmware) return fail(emu::kErrorGenFailure);
      // Taken before Execute, so a command during which the device loses power is still judged by
      // its state at the start.
      const bool powered = drive.firmware->powered;
      const bool ok = drive.firmware->Execute(spt.Cdb, spt.CdbLength, data_in, data, length, &moved);
      // Checked before ok, so a transport failure is reported as a failed call and not as a check
      // condition with sense data.
      if (!powered || drive.firmware->write_through_failed) return fail(emu::kErrorIoDevice);
      if (!ok) {
        check = true;
        sense = drive.firmware->sense;
      }
      break;
    }
  }

  auto *area = static_cast<std::uint8_t *>(out);
  // An injected short transfer trims only what reaches the caller; the device has already carried
  // out the whole command.
  const std::uint32_t delivered = data_in && short_here ? std::min(moved, s.ioctl_short_bytes) : moved;
  if (data_in && delivered != 0) std::memcpy(area + spt.DataBufferOffset, data, delivered);
  spt.ScsiStatus = check ? kCheckCondition : 0;
  // A caller that asked for 512 bytes and got 36 finds 36 here. The length is only ever lowered,
  // never raised above the request.
  if (delivered < spt.DataTransferLength) spt.DataTransferLength = delivered;  // the port reports an underrun
  std::memcpy(area, &spt, sizeof spt);
  // Sense bytes are written only for a refused command, and no more than the caller made room for;
  // otherwise that area keeps its old content.
  if (check && spt.SenseInfoLength != 0) {
    std::memcpy(area + spt.SenseInfoOffset, sense.data(), std::min<std::size_t>(spt.SenseInfoLength, sense.size()));
  }
  *returned = spt.DataBufferOffset + delivered;
  record.ok = true;
  h.ioctls.push_back(record);
  return 1;
}

// Only the last path component is compared, ignoring case, so the bridge loads from any directory,
// with or without ".dll". Each success adds a reference that needs its own FreeLibrary.
HMODULE LoadLibraryA(const char *name) {
  Host &h = H();
  const std::string text = name ? name : "";
  if (h.log_calls) h.Log("LoadLibraryA " + text);
  const std::size_t slash = text.find_last_of("\\/");
  const std::string file = slash == std::string::npos ? text : text.substr(slash + 1);
  if (!h.bridge_installed || !(IEquals(file, "hxbridge.dll") || IEquals(file, "hxbridge"))) {
    Fail(emu::kErrorModNotFound);
    return nullptr;
  }
  ++h.bridge_refcount;
  return reinterpret_cast<HMODULE>(kBridgeModule);
}

// Needs the bridge module to be loaded at the time of the call. The pointers come back under the
// generic FARPROC type, so a caller must cast each to its true signature before calling it.
FARPROC GetProcAddress(HMODULE module, const char *name) {
  Host &h = H();
  const std::string text = name ? name : "";
  if (h.log_calls) h.Log("GetProcAddress " + text);
  if (reinterpret_cast<std::uintptr_t>(module) != kBridgeModule || h.bridge_refcount <= 0) {
    Fail(emu::kErrorModNotFound);
    return nullptr;
  }
  // Naming an entry in bridge_missing_entry makes a bridge that lacks it, with the same error as
  // an unknown name.
  if (name == nullptr || text == h.bridge_missing_entry) {
    Fail(emu::kErrorProcNotFound);
    return nullptr;
  }
  if (text == "USBTEST_OpenDevice") return reinterpret_cast<FARPROC>(&HxOpenDevice);
  if (text == "USBTEST_CloseDevice") return reinterpret_cast<FARPROC>(&HxCloseDevice);
  if (text == "USBTEST_BulkRead") return reinterpret_cast<FARPROC>(&HxBulkRead);
  if (text == "USBTEST_BulkWrite") return reinterpret_cast<FARPROC>(&HxBulkWrite);
  Fail(emu::kErrorProcNotFound);
  return nullptr;
}

// The count is tested before it is lowered, so a surplus call fails and cannot take it below zero.
BOOL FreeLibrary(HMODULE module) {
  Host &h = H();
  h.Log("FreeLibrary");
  if (reinterpret_cast<std::uintptr_t>(module) != kBridgeModule || h.bridge_refcount <= 0) {
    return Fail(emu::kErrorInvalidHandle);
  }
  --h.bridge_refcount;
  return 1;
}

// Reading does not clear the code, and successful calls leave it alone too, so the value means
// something only right after a failure.
DWORD GetLastError() {
  Host &h = H();
  h.Log("GetLastError");
  return h.last_error;
}

// Looks the message up by id in error_texts. Only system messages with inserts ignored are served;
// any further flag than ALLOCATE_BUFFER is refused. The returned length leaves out the terminating
// NUL, and 0 means failure.
DWORD FormatMessageA(DWORD flags, const void *, DWORD id, DWORD, char *buffer, DWORD size, va_list *) {
  Host &h = H();
  if (h.log_calls) h.Log("FormatMessageA " + std::to_string(id));
  const DWORD required = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if ((flags & required) != required || (flags & ~(required | FORMAT_MESSAGE_ALLOCATE_BUFFER)) != 0 ||
      buffer == nullptr) {
    Fail(emu::kErrorInvalidParameter);
    return 0;
  }
  const auto it = h.error_texts.find(id);
  if (it == h.error_texts.end()) {
    Fail(emu::kErrorMrMidNotFound);
    return 0;
  }
  const std::string &text = it->second;
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0) {
    // The buffer must also hold the NUL: a text of 10 characters needs a size of 11. Nothing is
    // written when it does not fit.
    if (size < text.size() + 1) {
      Fail(kErrorInsufficientBuffer);
      return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
  }
  // With ALLOCATE_BUFFER the argument is really a char**, and size a minimum to allocate.
  char *block = static_cast<char *>(std::malloc(std::max<std::size_t>(text.size() + 1, size)));
  if (block == nullptr) {
    Fail(8);  // not enough memory
    return 0;
  }
  std::memcpy(block, text.c_str(), text.size() + 1);
  // Stores the block's address in the caller's pointer variable. The caller then owns the block
  // and must release it with LocalFree.
  std::memcpy(buffer, &block, sizeof block);
  h.impl().local_blocks[block] = h.impl().generation;
  ++h.local_allocs;
  return static_cast<DWORD>(text.size());
}

// Follows the Win32 convention of returning null on success and the handle itself on failure. A
// block that FormatMessageA did not hand out, or that was already freed, is not in the map and is
// never passed to std::free.
HLOCAL LocalFree(HLOCAL memory) {
  Host &h = H();
  h.Log("LocalFree");
  if (memory == nullptr) return nullptr;
  auto &blocks = h.impl().local_blocks;
  const auto it = blocks.find(memory);
  if (it == blocks.end()) {
    Fail(emu::kErrorInvalidHandle);
    return memory;
  }
  // A block from an earlier generation is still released, but it was not counted in the current
  // total, so lowering the count for it would hide a leak.
  if (it->second == h.impl().generation) --h.local_allocs;
  blocks.erase(it);
  std::free(memory);
  return nullptr;
}

HANDLE GetProcessHeap() {
  H().Log("GetProcessHeap");
  return reinterpret_cast<HANDLE>(kProcessHeap);
}

// Failures return null without setting the last error. Successful blocks are entered in
// heap_blocks, which HeapFree consults before releasing anything.
void *HeapAlloc(HANDLE heap, DWORD flags, std::size_t bytes) {
  Host &h = H();
  if (h.log_calls) h.Log("HeapAlloc " + std::to_string(bytes));
  Host::Impl &s = h.impl();
  ++h.heap_allocations;
  // Counted before any check, so failed calls advance the number too. With heap_fail_at at 3, the
  // third call fails; with heap_fail_all_after as well, so do the fourth and all later ones.
  const unsigned long nth = ++s.heap_calls;
  if (reinterpret_cast<std::uintptr_t>(heap) != kProcessHeap) return nullptr;
  if (s.heap_fail_at != 0 && (nth == s.heap_fail_at || (s.heap_fail_all_after && nth > s.heap_fail_at))) {
    return nullptr;
  }
  // A large block (a flash image) costs the pages the library touches, as on Windows: the
  // library fills an image's units only as it needs them.
  void *block = std::malloc(bytes ? bytes : 1);
  if (block == nullptr) return nullptr;
  // Memory the caller did not ask to be zeroed is not: a fill that is neither erased flash
  // (0xFF) nor free table entries (0x00) makes reliance on it show.
  if (flags & kHeapZeroMemory)
    std::memset(block, 0x00, bytes);
  else if (h.heap_fill)
    std::memset(block, 0xCD, bytes);
  s.heap_blocks[block] = s.generation;
  ++h.heap_live;
  return block;
}

// Freeing null succeeds and does nothing. A wrong heap, an unknown pointer or a second free is
// counted in heap_bad_frees and refused, so such a pointer does not reach std::free.
BOOL HeapFree(HANDLE heap, DWORD, void *memory) {
  Host &h = H();
  h.Log("HeapFree");
  if (memory == nullptr) return 1;
  Host::Impl &s = h.impl();
  const auto it = s.heap_blocks.find(memory);
  if (reinterpret_cast<std::uintptr_t>(heap) != kProcessHeap || it == s.heap_blocks.end()) {
    ++h.heap_bad_frees;
    return Fail(emu::kErrorInvalidParameter);
  }
  if (it->second == s.generation) --h.heap_live;
  s.heap_blocks.erase(it);
  std::free(memory);
  return 1;
}

// No buffer size is passed, so the caller must supply room for the whole formatted text.
int wvsprintfA(char *out, const char *format, va_list arguments) {
  H().Log("wvsprintfA");
  return seam::FormatWin32(out, format, arguments);
}

// A null class or title matches any window, and the first open one that fits is returned.
HWND FindWindowA(const char *class_name, const char *title) {
  Host &h = H();
  h.Log("FindWindowA");
  for (const auto &w : h.windows) {
    if (w->closed) continue;
    if ((class_name == nullptr || w->class_name == class_name) && (title == nullptr || w->title == title)) {
      return reinterpret_cast<HWND>(w->handle);
    }
  }
  return nullptr;
}

// Delivers synchronously: the message is stored and the handler has run before the call returns.
// Only WM_COPYDATA with a record is delivered, which gives 1; everything else gives 0.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Host &h = H();
  h.Log("SendMessageA");
  emu::Window *target = nullptr;
  for (const auto &w : h.windows) {
    if (reinterpret_cast<HWND>(w->handle) == window) target = w.get();
  }
  if (target == nullptr) {
    Fail(emu::kErrorInvalidWindowHandle);
    return 0;
  }
  if (message != WM_COPYDATA || lparam == 0) return 0;  // a viewer handles nothing else
  COPYDATASTRUCT record;
  std::memcpy(&record, reinterpret_cast<const void *>(lparam), sizeof record);
  if (record.lpData == nullptr && record.cbData != 0) return 0;
  emu::Window::Message m;
  m.wparam = wparam;
  m.dwData = record.dwData;
  m.cbData = record.cbData;
  const auto *bytes = static_cast<const std::uint8_t *>(record.lpData);
  // The payload is copied because the sender's memory is only good for the duration of the call,
  // while the stored message is kept beyond it.
  if (record.cbData != 0) m.bytes.assign(bytes, bytes + record.cbData);
  if (target->keep_received) target->received.push_back(m);
  // A copy, since the handler may close the window it belongs to.
  const auto handler = target->on_message;
  if (handler) handler(m);
  return 1;
}

}  // namespace emulated

// The table is built on the first call and shared from then on, so the returned reference stays
// valid for the rest of the program.
const seam::Host &seam::Emulated() {
  namespace e = emulated;
  static const seam::Host host{
      .name = "emulated",
      .GetVersionExA = e::GetVersionExA,
      .CreateFileA = e::CreateFileA,
      .SetFilePointer = e::SetFilePointer,
      .ReadFile = e::ReadFile,
      .GetLogicalDriveStringsA = e::GetLogicalDriveStringsA,
      .CloseHandle = e::CloseHandle,
      .DeviceIoControl = e::DeviceIoControl,
      .LoadLibraryA = e::LoadLibraryA,
      .GetProcAddress = e::GetProcAddress,
      .FreeLibrary = e::FreeLibrary,
      .GetLastError = e::GetLastError,
      .FormatMessageA = e::FormatMessageA,
      .LocalFree = e::LocalFree,
      .GetProcessHeap = e::GetProcessHeap,
      .HeapAlloc = e::HeapAlloc,
      .HeapFree = e::HeapFree,
      .wvsprintfA = e::wvsprintfA,
      .FindWindowA = e::FindWindowA,
      .SendMessageA = e::SendMessageA,
  };
  return host;
}

// Weak, so that a build which links the real host as the default replaces it.
__attribute__((weak)) const seam::Host &seam::DefaultHost() { return Emulated(); }
