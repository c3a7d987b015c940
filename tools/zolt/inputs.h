// What zolt reads besides the device: files and standard input, bounded, and a user's answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zoltcli {

// Reads `path` whole ("-": standard input), but never more than `limit` bytes: a device or a
// pipe (/dev/zero) may not end, and a file too big for the device need not be read to be
// refused. *over is set when the input holds more. `size_hint`, the size the caller found,
// sizes the buffer once.
std::vector<std::uint8_t> ReadUpTo(const std::string &path, std::uint64_t limit, bool *over,
                                   std::uintmax_t size_hint = 0);

// False when the user said no. On a terminal the question is asked on standard error and read
// from standard input; elsewhere only --yes lets the command go on (else a UsageError).
bool Confirm(const std::string &question, bool yes);

}  // namespace zoltcli
