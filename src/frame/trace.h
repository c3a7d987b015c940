// The trace channel: each line goes at once, as one WM_COPYDATA message, to the viewer window
// of class "TMainFrame" titled "TRACE Window", if one runs. A line nobody receives is lost.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "win/win.h"

namespace zolt {

inline constexpr std::size_t kLineChars = 255;  // a line buffer holds 255 characters and a zero

// Formats with wvsprintfA and sends one line. Every argument is 32 bits wide (see Trace).
void TraceFormatted(const char *format, ...);

// The system's text for an error code, as one line.
void FormatLastError(win::DWORD code);

namespace trace_detail {
// A %s argument cut to what one line can hold: however long the text it brings, the formatted
// line stays within bounds that wvsprintfA itself would not enforce.
struct ClippedText {
  char text[kLineChars + 1];
  explicit ClippedText(const char *s) {
    std::size_t n = 0;
    if (s != nullptr)
      while (n < kLineChars && s[n] != '\0') ++n;
    if (n != 0) std::memcpy(text, s, n);
    text[n] = '\0';
  }
};

inline ClippedText Hold(const char *s) { return ClippedText(s); }
inline ClippedText Hold(char *s) { return ClippedText(s); }
// Narrower values are widened with zeros, so a 16-bit 65535 prints as 65535 with %d.
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
inline auto Hold(T value) {
  if constexpr (std::is_signed_v<T> && sizeof(T) >= 4)
    return static_cast<std::int32_t>(value);
  else
    return static_cast<std::uint32_t>(value);
}

inline const char *Pass(const ClippedText &t) { return t.text; }
inline std::uint32_t Pass(std::uint32_t v) { return v; }
inline std::int32_t Pass(std::int32_t v) { return v; }
}  // namespace trace_detail

// Trace("fmt", args...): the library's formats use %d, %u, %s, %02d and %08X only.
template <typename... Args>
void Trace(const char *format, const Args &...args) {
  static_assert(sizeof...(Args) <= 8, "a trace line takes few values");
  auto held = std::make_tuple(trace_detail::Hold(args)...);
  std::apply([format](const auto &...h) { TraceFormatted(format, trace_detail::Pass(h)...); }, held);
}

// A pointer as the 32-bit value "%08X" prints.
inline std::uint32_t PointerValue(const void *p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace zolt
