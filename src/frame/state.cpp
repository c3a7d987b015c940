#include "frame/state.h"

#include <cstring>

#include "frame/heap.h"
#include "frame/trace.h"

namespace zolt {

LibraryState g_state;

void SelectTransport() {
  win::OSVERSIONINFOA version;
  std::memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;  // 148
  win::GetVersionExA(&version);  // a failed query leaves the record zero: Win32s, bulk

  // The NT family has SCSI pass-through, including every version after the ones we know;
  // Win32s and the Windows 95 family have only the bulk bridge.
  g_state.UsePassThrough = (version.dwPlatformId == VER_PLATFORM_WIN32_NT) ? 1 : 0;
  g_state.Link = g_state.UsePassThrough != 0 ? &kPassThroughTransport : &kBulkTransport;
}

void LoadStep() {
  Trace("DLL_PROCESS_ATTACH!");
  g_state.MountedFlag = 0;
  SelectTransport();
}

void UnloadStep() {
  if (g_state.DeviceHandle != nullptr) {
    win::CloseHandle(g_state.DeviceHandle);
    g_state.DeviceHandle = nullptr;
  }
  if (g_state.UnitStateMap != nullptr) {
    HeapRelease(g_state.UnitStateMap);
    g_state.UnitStateMap = nullptr;
  }
  if (g_state.SimDevice != nullptr) {
    HeapRelease(g_state.SimDevice);
    g_state.SimDevice = nullptr;
    g_state.ClusterTable = nullptr;
    g_state.FileTable = nullptr;
  }
  if (g_state.BulkLibrary != nullptr) {
    win::FreeLibrary(g_state.BulkLibrary);
    g_state.BulkLibrary = nullptr;
  }
  g_state.MountedFlag = 0;
  g_state.Image = ImageState::kNone;
}

}  // namespace zolt

extern "C" win::BOOL
#if defined(_WIN32)
    WINAPI
#endif
    DllMain(win::HMODULE, win::DWORD reason, void *) {
  if (reason == DLL_PROCESS_ATTACH) zolt::LoadStep();
  if (reason == DLL_PROCESS_DETACH) zolt::UnloadStep();
  return 1;
}
