/*
 * Builds the English fragments for counts, sizes and errors; Size and Written take their singular
 * or plural from Plural.
 */
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zoltcli {

std::string Plural(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Size(std::uint64_t bytes) {
  std::string text = Plural(bytes, "byte", "bytes");
  // MiB is tested first because its multiples also divide by 1024; 1536 divides by neither and
  // stays "1536 bytes".
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    text += " (" + std::to_string(bytes / (1024 * 1024)) + " MiB)";
  else if (bytes >= 1024 && bytes % 1024 == 0)
    text += " (" + std::to_string(bytes / 1024) + " KiB)";
  return text;
}

std::string Human(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // Room for the largest input, "17592186044416.0 MiB": 20 characters and the terminator.
  char text[32];
  if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  return text;
}

std::string Written(const Device::Written &written) {
  return Plural(written.units, "erase unit", "erase units") + " written" + (written.exact ? "" : " (count modulo 256)");
}

// Call this straight after the failure, before another call can overwrite errno.
std::string Reason() { return std::strerror(errno); }

}  // namespace zoltcli
