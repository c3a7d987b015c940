#include "frame/trace.h"

#include <cstdarg>
#include <cstring>

namespace zolt {
namespace {

// wvsprintfA writes at most 1,024 characters and its terminating zero.
constexpr std::size_t kFormatChars = 1024;

// Longest text a format can produce when every %s brings at most kLineChars characters and
// every number at most 11; nothing the library formats comes near kFormatChars.
std::size_t WorstCaseLength(const char *format) {
  std::size_t length = 0;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      ++length;
      continue;
    }
    ++p;
    while (*p != '\0' && std::strchr("-#0123456789lh", *p) != nullptr) ++p;
    if (*p == '\0') break;
    length += (*p == 's') ? kLineChars : (*p == '%') ? 1 : 11;
  }
  return length;
}

}  // namespace

void TraceFormatted(const char *format, ...) {
  // Looked up anew for every line, and first: a line nobody receives is lost anyway, so it is
  // not formatted at all.
  win::HWND viewer = win::FindWindowA("TMainFrame", "TRACE Window");
  if (viewer == nullptr) return;
  if (WorstCaseLength(format) > kFormatChars) return;  // cannot happen for the library's formats

  char formatted[kFormatChars + 1];
  va_list arguments;
  va_start(arguments, format);
  win::wvsprintfA(formatted, format, arguments);
  va_end(arguments);

  // The line buffer: 255 characters and the terminating zero; longer text is cut.
  char line[kLineChars + 1] = {};
  std::size_t length = std::strlen(formatted);
  if (length > kLineChars) length = kLineChars;
  std::memcpy(line, formatted, length);

  // The record only has to outlive the synchronous send, so it lives on the stack: a line
  // costs no allocation.
  win::COPYDATASTRUCT record{};
  record.dwData = 0;
  record.cbData = kLineChars;
  record.lpData = line;
  win::SendMessageA(viewer, WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&record));
}

void FormatLastError(win::DWORD code) {
  char *text = nullptr;
  win::DWORD length = win::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char *>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    // No text for this code: say so with the code, so the line after the failure is never empty.
    Trace("Unknown error %u.\r\n", code);
    return;
  }
  Trace("%s", static_cast<const char *>(text));
  win::LocalFree(text);
}

}  // namespace zolt
