// Standard input and output as zolt uses them beside its messages: file bytes read from a pipe,
// and whether a terminal is at either end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zoltcli {

// Standard input read whole, at most `limit` bytes; *over is set when it holds more.
std::vector<std::uint8_t> ReadStandardInput(std::uint64_t limit, bool *over);

// True when standard input (out: standard output) is a terminal.
bool StdinIsTerminal();
bool StdoutIsTerminal();
// True when bytes written to a terminal would show as text rather than move its cursor,
// change its modes or ring it.
bool LooksLikeText(const std::uint8_t *data, std::size_t size);

}  // namespace zoltcli
