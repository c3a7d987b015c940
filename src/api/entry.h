// The library's entry point, which the loader calls: DllMain on Windows, the shared object's
// constructor and destructor elsewhere (so_entry.cpp). White-box tests call it to load and
// unload the library as the loader would.
#pragma once

#include "win/win.h"

extern "C" win::BOOL
#if defined(_WIN32)
    WINAPI
#endif
    DllMain(win::HMODULE module, win::DWORD reason, void *reserved);
