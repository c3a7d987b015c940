// Numbers on zolt's command line: file numbers, counts, days of the week.
#pragma once

#include <CLI/CLI.hpp>

namespace zoltcli {

// Numbers are decimal whatever they look like: CLI11 would read "010" as octal and "0x10" as
// hexadecimal, so that `rm 010` deleted file 8. Leading zeros go; anything but digits is refused.
const CLI::Validator &Decimal();

}  // namespace zoltcli
