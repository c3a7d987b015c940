// The notice a held interrupt prints; shared by every platform's interrupt handling.
#include "platform.h"

namespace zoltcli::platform {

std::size_t InterruptNotice(unsigned units, char *out, std::size_t size) {
  if (size == 0) return 0;
  std::size_t n = 0;
  const auto put = [&](const char *text) {
    while (*text != '\0' && n + 1 < size) out[n++] = *text++;
  };
  put("\nzolt: committing ");
  // The library counts in one byte and sets it only once it knows; before that no number.
  if (units != 0) {
    char digits[12];
    int d = 0;
    for (unsigned v = units; v != 0 && d < 11; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0 && n + 1 < size) out[n++] = digits[--d];
    put(units == 1 ? " erase unit" : " erase units");
  } else {
    put("the erase units");
  }
  put(", do not unplug the device; press Ctrl-C again to abort anyway\n");
  out[n] = '\0';
  return n;
}

}  // namespace zoltcli::platform
