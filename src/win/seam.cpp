// The win:: functions off Windows: each forwards to the host in use.
#include "win/seam.h"

namespace seam {
namespace {
// Null until a host is chosen. Only the address is kept, so the table must outlive every win::
// call made through it.
const Host *g_current = nullptr;
}  // namespace

// The default is fetched on first use, not in an initialiser: g_current starts as a constant null,
// so a win:: call from another file's static constructor still finds a host. Once stored, it stays
// until Use() replaces it.
const Host &Current() {
  if (g_current == nullptr) g_current = &DefaultHost();
  return *g_current;
}

void Use(const Host &host) { g_current = &host; }

}  // namespace seam

namespace win {

using seam::Current;

// No forwarder tests its member for null, so a host has to fill the whole table. The table is
// looked up again on each call, and arguments and results pass through unchanged.
BOOL GetVersionExA(OSVERSIONINFOA *info) { return Current().GetVersionExA(info); }
HANDLE CreateFileA(const char *path, DWORD access, DWORD share, void *security, DWORD disposition, DWORD flags,
                   HANDLE template_file) {
  return Current().CreateFileA(path, access, share, security, disposition, flags, template_file);
}
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distance_high, DWORD method) {
  return Current().SetFilePointer(file, distance, distance_high, method);
}
BOOL ReadFile(HANDLE file, void *buffer, DWORD size, DWORD *read, void *overlapped) {
  return Current().ReadFile(file, buffer, size, read, overlapped);
}
DWORD GetLogicalDriveStringsA(DWORD size, char *buffer) { return Current().GetLogicalDriveStringsA(size, buffer); }
BOOL CloseHandle(HANDLE handle) { return Current().CloseHandle(handle); }
BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size, DWORD *returned,
                     void *overlapped) {
  return Current().DeviceIoControl(device, code, in, in_size, out, out_size, returned, overlapped);
}
HMODULE LoadLibraryA(const char *name) { return Current().LoadLibraryA(name); }
FARPROC GetProcAddress(HMODULE module, const char *name) { return Current().GetProcAddress(module, name); }
BOOL FreeLibrary(HMODULE module) { return Current().FreeLibrary(module); }
// Asks the table in use now, so a Use() between a failed call and this one would query a host that
// never saw the failure.
DWORD GetLastError() { return Current().GetLastError(); }
DWORD FormatMessageA(DWORD flags, const void *source, DWORD id, DWORD language, char *buffer, DWORD size,
                     va_list *arguments) {
  return Current().FormatMessageA(flags, source, id, language, buffer, size, arguments);
}
HLOCAL LocalFree(HLOCAL memory) { return Current().LocalFree(memory); }
HANDLE GetProcessHeap() { return Current().GetProcessHeap(); }
void *HeapAlloc(HANDLE heap, DWORD flags, std::size_t bytes) { return Current().HeapAlloc(heap, flags, bytes); }
BOOL HeapFree(HANDLE heap, DWORD flags, void *memory) { return Current().HeapFree(heap, flags, memory); }
// The host may consume the list, so the caller must not read further arguments from it afterwards,
// only end it.
int wvsprintfA(char *out, const char *format, va_list arguments) {
  return Current().wvsprintfA(out, format, arguments);
}
HWND FindWindowA(const char *class_name, const char *title) { return Current().FindWindowA(class_name, title); }
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return Current().SendMessageA(window, message, wparam, lparam);
}

}  // namespace win
