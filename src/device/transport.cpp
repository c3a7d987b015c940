#include "device/transport.h"

#include <cstring>

#include "frame/state.h"

namespace zolt {

void SelectTransport() {
  win::OSVERSIONINFOA version;
  std::memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;  // 148
  win::GetVersionExA(&version);                  // a failed query leaves the record zero: Win32s, bulk

  // The NT family has SCSI pass-through, including every version after the ones we know;
  // Win32s and the Windows 95 family have only the bulk bridge.
  g_state.UsePassThrough = (version.dwPlatformId == VER_PLATFORM_WIN32_NT) ? 1 : 0;
  g_state.Link = g_state.UsePassThrough != 0 ? &kPassThroughTransport : &kBulkTransport;
}

}  // namespace zolt
