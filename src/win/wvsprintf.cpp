/*
 * Expands a printf-style format into a caller's buffer in one pass. Plain characters are copied;
 * each conversion is parsed into flags, width, precision and size, then built as a prefix (sign or
 * 0x) and a body, so that padding can go before, between or after them. Every character passes
 * through one bounded writer, so long output is cut, not overrun. The buffer needs 1024 bytes
 * unless the caller knows the text is shorter.
 */
#include "win/wvsprintf.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace seam {

int FormatWin32(char *out, const char *format, va_list arguments) {
  // The documented buffer limit is 1024 bytes, the terminating zero included.
  constexpr std::size_t kLimit = 1023;
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n < kLimit) out[n++] = c;
  };
  // Arguments are read from a copy, leaving the caller's list where it was.
  va_list args;
  va_copy(args, arguments);
  const char *p = format ? format : "";
  while (*p != '\0' && n < kLimit) {
    if (*p != '%') {
      put(*p++);
      continue;
    }
    ++p;
    bool left = false, zero = false, alternate = false;
    // Flags may come in any order. A 0 is a flag only here, before the width: in "%08X" the 0 asks
    // for zero fill and the 8 is the width.
    for (;; ++p) {
      if (*p == '-')
        left = true;
      else if (*p == '0')
        zero = true;
      else if (*p == '#')
        alternate = true;
      else
        break;
    }
    std::size_t width = 0;
    // Clamping after each digit keeps a long run of digits from overflowing.
    while (*p >= '0' && *p <= '9')
      width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(*p++ - '0'), kLimit);
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      while (*p >= '0' && *p <= '9') precision = std::min(precision * 10 + (*p++ - '0'), static_cast<int>(kLimit));
    }
    char size = 0;
    if (*p == 'l' || *p == 'h') size = *p++;
    const char type = *p;
    // A format ending inside a conversion, such as "50%", stops here before p can step past the
    // zero; the output is "50".
    if (type == '\0') break;
    ++p;

    // 'l' is 32 bits as on Windows, so every integer conversion takes a 32-bit argument.
    std::string prefix, body;
    bool numeric = true;
    auto digits = [](std::uint32_t v, unsigned base, bool upper) {
      const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
      std::string s;
      do {
        s.insert(s.begin(), set[v % base]);
        v /= base;
      } while (v != 0);
      return s;
    };
    switch (type) {
      case 'd':
      case 'i': {
        std::int32_t v = va_arg(args, std::int32_t);
        if (size == 'h') v = static_cast<std::int16_t>(v);
        if (v < 0) prefix = '-';
        // Negating as unsigned keeps the lowest value defined: -2147483648 gives the digits
        // 2147483648.
        body = digits(v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v), 10, false);
        break;
      }
      case 'u': {
        std::uint32_t v = va_arg(args, std::uint32_t);
        if (size == 'h') v = static_cast<std::uint16_t>(v);
        body = digits(v, 10, false);
        break;
      }
      case 'x':
      case 'X': {
        std::uint32_t v = va_arg(args, std::uint32_t);
        if (size == 'h') v = static_cast<std::uint16_t>(v);
        body = digits(v, 16, type == 'X');
        if (alternate && v != 0) prefix = type == 'X' ? "0X" : "0x";
        break;
      }
      case 'c':
        numeric = false;
        body.assign(1, static_cast<char>(va_arg(args, int)));
        break;
      case 's': {
        numeric = false;
        const std::size_t max = precision < 0 ? kLimit : static_cast<std::size_t>(precision);
        if (size == 'l') {
          const wchar_t *w = va_arg(args, const wchar_t *);
          if (w == nullptr) w = L"(null)";
          for (std::size_t i = 0; w[i] != 0 && i < max; ++i) body.push_back(static_cast<char>(w[i]));
        } else {
          const char *s = va_arg(args, const char *);
          if (s == nullptr) s = "(null)";
          for (std::size_t i = 0; s[i] != '\0' && i < max; ++i) body.push_back(s[i]);
        }
        break;
      }
      default:
        // Takes no argument and skips the padding below.
        put(type);  // an unknown conversion, "%%" among them, prints its character
        continue;
    }
    // Precision is a minimum digit count: "%.3d" of 7 gives 007.
    if (numeric && precision >= 0 && body.size() < static_cast<std::size_t>(precision)) {
      body.insert(0, static_cast<std::size_t>(precision) - body.size(), '0');
    }
    const std::size_t used = prefix.size() + body.size();
    const std::size_t pad = width > used ? width - used : 0;
    if (left) {
      for (char c : prefix + body) put(c);
      for (std::size_t i = 0; i < pad; ++i) put(' ');
    } else if (zero && numeric) {
      // Zeros go after the prefix: "%05d" of -42 gives -0042. A '-' flag wins over '0', and text
      // is filled with spaces.
      for (char c : prefix) put(c);
      for (std::size_t i = 0; i < pad; ++i) put('0');
      for (char c : body) put(c);
    } else {
      for (std::size_t i = 0; i < pad; ++i) put(' ');
      for (char c : prefix + body) put(c);
    }
  }
  va_end(args);
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace seam
