// The hosts behind the platform seam (win.h) off Windows, and the choice between them.
//
// A host is one table of the seam's calls, each member behaving as win.h says its Win32
// namesake does for the library; every win:: function forwards to the table in use (seam.cpp).
// Each host is one folder that fills the table by member name and hands it out: the emulated
// machine (emu/, seam::Emulated() in emu/host.h) and the real Linux machine (linux/,
// linuxhost::Real() in linux/linux_host.h). A process picks its host before the library's
// first device call and keeps it: a handle or heap block of one host means nothing to the
// other.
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
  win::DWORD (*FormatMessageA)(win::DWORD flags, const void *source, win::DWORD id, win::DWORD language, char *buffer,
                               win::DWORD size, va_list *arguments);
  win::HLOCAL (*LocalFree)(win::HLOCAL memory);
  win::HANDLE (*GetProcessHeap)();
  void *(*HeapAlloc)(win::HANDLE heap, win::DWORD flags, std::size_t bytes);
  win::BOOL (*HeapFree)(win::HANDLE heap, win::DWORD flags, void *memory);
  int (*wvsprintfA)(char *out, const char *format, va_list arguments);
  win::HWND (*FindWindowA)(const char *class_name, const char *title);
  win::LRESULT (*SendMessageA)(win::HWND window, win::UINT message, win::WPARAM wparam, win::LPARAM lparam);
};

// The host every win:: call goes to. Until Use() it is DefaultHost(), which a host defines:
// the emulated machine's is weak, so that a build which links the real Linux host as the
// default (libzoltemu.so, zolt) reaches the real device unless it attaches an emulated one.
const Host &Current();
void Use(const Host &host);
const Host &DefaultHost();

}  // namespace seam
