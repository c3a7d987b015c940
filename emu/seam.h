// The hosts behind the platform seam (src/win/win.h) off Windows, and the choice between them.
//
// Two hosts implement the seam's calls: the emulated machine (emu/winapi.cpp) and the real
// Linux machine (linux/). Each is one table of the seam's calls; every win:: function forwards
// to the table in use. A process picks its host before the library's first device call and
// keeps it: a handle or heap block of one host means nothing to the other.
#pragma once

#include "win/win.h"

namespace seam {

struct Host {
  const char *name;  // "emulated", "linux"
  win::BOOL (*GetVersionExA)(win::OSVERSIONINFOA *info);
  win::HANDLE (*CreateFileA)(const char *path, win::DWORD access, win::DWORD share, void *security,
                             win::DWORD disposition, win::DWORD flags, win::HANDLE template_file);
  win::DWORD (*SetFilePointer)(win::HANDLE file, win::LONG distance, win::LONG *distance_high, win::DWORD method);
  win::BOOL (*ReadFile)(win::HANDLE file, void *buffer, win::DWORD size, win::DWORD *read, void *overlapped);
  win::DWORD (*GetLogicalDriveStringsA)(win::DWORD size, char *buffer);
  win::BOOL (*CloseHandle)(win::HANDLE handle);
  win::BOOL (*DeviceIoControl)(win::HANDLE device, win::DWORD code, void *in, win::DWORD in_size, void *out,
                               win::DWORD out_size, win::DWORD *returned, void *overlapped);
  win::HMODULE (*LoadLibraryA)(const char *name);
  win::FARPROC (*GetProcAddress)(win::HMODULE module, const char *name);
  win::BOOL (*FreeLibrary)(win::HMODULE module);
  win::DWORD (*GetLastError)();
  win::DWORD (*FormatMessageA)(win::DWORD flags, const void *source, win::DWORD id, win::DWORD language,
                               char *buffer, win::DWORD size, va_list *arguments);
  win::HLOCAL (*LocalFree)(win::HLOCAL memory);
  win::HANDLE (*GetProcessHeap)();
  void *(*HeapAlloc)(win::HANDLE heap, win::DWORD flags, std::size_t bytes);
  win::BOOL (*HeapFree)(win::HANDLE heap, win::DWORD flags, void *memory);
  int (*wvsprintfA)(char *out, const char *format, va_list arguments);
  win::HWND (*FindWindowA)(const char *class_name, const char *title);
  win::LRESULT (*SendMessageA)(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam);
};

// The emulated machine (emu::Host::Get()).
const Host &Emulated();

// The host every win:: call goes to. Until Use() it is DefaultHost(): the emulated machine,
// unless the build links a host that claims the default (libzoltapi.so links the real Linux
// host, so an application reaches the real device unless it attaches an emulated one).
const Host &Current();
void Use(const Host &host);
const Host &DefaultHost();

}  // namespace seam
