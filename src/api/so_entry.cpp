// libzoltapi.so: the shared build is loaded and unloaded like the DLL, so the loader's
// constructor and destructor stand where the Windows runtime calls DllMain.
#include "api/entry.h"

namespace {
__attribute__((constructor)) void ZoltapiLoad() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void ZoltapiUnload() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
}  // namespace
