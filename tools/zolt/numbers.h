// Numbers on zolt's command line: file numbers, counts, days of the week.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace zoltcli {

// Numbers are decimal whatever they look like: CLI11 would read "010" as octal and "0x10" as
// hexadecimal, so that `rm 010` deleted file 8. Leading zeros go; anything but digits is refused.
const CLI::Validator &Decimal();

// File numbers as the commands that take several read them, in the order given: "3", a range
// "10-12" (counting down when it is written so: "12-10"), a list "1,4,7", or any mix of them
// over several words. Throws UsageError naming the argument `what` for anything else, or for a
// number past 65535.
std::vector<std::uint16_t> FileNumbers(const std::vector<std::string> &words, const char *what = "N");

}  // namespace zoltcli
