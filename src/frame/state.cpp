#include "frame/state.h"

#include "frame/heap.h"
#include "frame/trace.h"

namespace zolt {

LibraryState g_state;

void LoadStep() {
  Trace("DLL_PROCESS_ATTACH!");
  g_state.MountedFlag = 0;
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
    g_state.PartlyHeld = {};
    g_state.FreeSearchFrom = 0;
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
