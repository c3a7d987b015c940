#include "api/entry.h"

#include "device/transport.h"
#include "frame/state.h"

// The state first, so that the load's trace line precedes the version query that picks the
// transport.
extern "C" win::BOOL
#if defined(_WIN32)
    WINAPI
#endif
    DllMain(win::HMODULE, win::DWORD reason, void *) {
  if (reason == DLL_PROCESS_ATTACH) {
    zolt::LoadStep();
    zolt::SelectTransport();
  }
  if (reason == DLL_PROCESS_DETACH) zolt::UnloadStep();
  return 1;
}
