#include <cstdio>
#include <cstring>

#include "device/device.h"
#include "frame/heap.h"
#include "frame/state.h"
#include "frame/trace.h"

namespace zolt {
namespace {

constexpr int kPhysicalDrives = 16;
constexpr win::DWORD kRootListChars = 64;
constexpr std::size_t kScratchBytes = 20480;

bool IsInvalid(win::HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

win::HANDLE OpenDrive(const char *path) {
  return win::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
}

void CloseDevice() {
  if (!IsInvalid(g_state.DeviceHandle)) win::CloseHandle(g_state.DeviceHandle);
  g_state.DeviceHandle = nullptr;
}

// The device answers the standard INQUIRY with vendor "OVRA" or product "Pelnavio".
bool IdentityMatches() {
  const std::uint8_t *data = g_state.StagingRead(kStandardInquiryBytes);
  return std::memcmp(data + wire::kInquiryVendorOffset, "OVRA", 4) == 0 ||
         std::memcmp(data + wire::kInquiryProductOffset, "Pelnavio", 8) == 0;
}

// The drive roots as the system returned them. When 64 characters do not hold the list the
// system says how many do; the list is fetched again at that size, so every volume is tried.
struct RootList {
  char fixed[kRootListChars] = {};
  char *chars = fixed;
  win::DWORD length = 0;  // characters the system filled, the final zero not counted
  ~RootList() {
    if (chars != fixed) HeapRelease(chars);
  }
  void Fetch() {
    win::DWORD capacity = kRootListChars;
    win::DWORD result = win::GetLogicalDriveStringsA(capacity, chars);
    for (int attempt = 0; attempt < 4 && result > capacity; ++attempt) {
      if (chars != fixed) HeapRelease(chars);
      capacity = result + 1;
      chars = static_cast<char *>(HeapAllocate(capacity));
      if (chars == nullptr) {
        chars = fixed;
        result = 0;
        break;
      }
      result = win::GetLogicalDriveStringsA(capacity, chars);
    }
    length = result <= capacity ? result : 0;
  }
};

}  // namespace

bool PassThroughDiscovery() {
  CloseDevice();

  for (int number = 0; number < kPhysicalDrives; ++number) {
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", number);
    win::HANDLE handle = OpenDrive(path);
    if (IsInvalid(handle)) {
      g_state.DeviceHandle = nullptr;
      Trace("device_name is %s -> Failed!", path);
      continue;
    }
    g_state.DeviceHandle = handle;
    Trace("device_name is %s -> Got!", path);

    win::SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    if (void *scratch = HeapAllocate(kScratchBytes)) {
      win::DWORD read = 0;
      win::ReadFile(handle, scratch, 512, &read, nullptr);
      HeapRelease(scratch);
    }

    if (!device_inquiry(handle)) {
      CloseDevice();
      Trace("!!!!!ZOLT1_GetDevice Failed.!!!!!");
      return false;
    }
    if (IdentityMatches()) return true;
    CloseDevice();
  }

  RootList roots;
  roots.Fetch();
  if (roots.length == 0 || roots.chars[0] == '\0') {
    Trace("!!!!!ZOLT1_GetDevice Failed.!!!!!");
    return false;
  }

  // Walk only what the system filled in; each root ends at its zero or at the list's end.
  const char *end = roots.chars + roots.length;
  for (const char *root = roots.chars; root < end && *root != '\0';) {
    const char *next = root;
    while (next < end && *next != '\0') ++next;
    ++next;
    if (root[0] > 'C') {
      g_state.VolumePath[4] = root[0];
      g_state.DeviceHandle = OpenDrive(g_state.VolumePath);
      Trace("%s", g_state.VolumePath);
      if (!device_inquiry(g_state.DeviceHandle)) {
        Trace("%s inquiry fail.", g_state.VolumePath);
        CloseDevice();
      } else if (IdentityMatches()) {
        return true;
      } else {
        CloseDevice();
      }
    }
    root = next;
  }
  Trace("!!!!!ZOLT1_GetDevice Failed.!!!!!");
  return false;
}

bool Dev_GetDevice() {
  Trace("");
  Trace(">>>'ZOLT1_GetDevice'>>>");
  return g_state.Link->open();
}

bool Dev_InquiryCall() {
  Trace("");
  Trace(">>>'ZOLT1 Inquiry'>>>");
  return Dev_Inquiry(g_state.DeviceHandle);
}

bool Dev_SetRTCCall(std::uint32_t date, std::uint32_t time) {
  Trace("");
  Trace(">>>'ZOLT1 Set RTC'>>>");
  return Dev_SetRTC(g_state.DeviceHandle, date, time);
}

std::uint16_t Dev_GetProtNum() {
  std::uint16_t value = 0;
  if (Dev_Inquiry(g_state.DeviceHandle)) {
    value = wire::LoadBE16(g_state.StagingRead(kInquiryResponseBytes) + wire::kProtectedNumOffset);
  }
  Trace("ProtectedNum : %d", value);
  return value;
}

void Dev_GetWH(std::uint16_t *width, std::uint16_t *height) {
  Trace("");
  Trace(">>>'ZOLT1_GetWH'>>>");
  const DeviceGeometry &g = g_state.Geometry;
  // Whichever pointer the caller gave is filled; the line tells the panel size either way.
  if (width == nullptr || height == nullptr) Trace("the width and height pointers must not be null.");
  if (width != nullptr) *width = g.PanelWidth;
  if (height != nullptr) *height = g.PanelHeight;
  Trace("Panel Size : %d x %d", g.PanelWidth, g.PanelHeight);
}

}  // namespace zolt
