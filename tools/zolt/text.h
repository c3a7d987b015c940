// The words zolt's messages are made of, written once for every command.
#pragma once

#include <cstdint>
#include <string>

#include "device.h"

namespace zoltcli {

// "1 file", "3 files".
std::string Plural(std::uint64_t n, const char *one, const char *many);
// "131072 bytes (128 KiB)": exact first, the size a person reads after.
std::string Size(std::uint64_t bytes);
// "417 B", "407.4 KiB", "7.9 MiB": for reading at a glance, beside the exact count.
std::string Human(std::uint64_t bytes);
// "2 erase units written", with the caveat when only the library's count modulo 256 is known.
std::string Written(const Device::Written &written);
// The system's reason for the last failed call (errno).
std::string Reason();

}  // namespace zoltcli
