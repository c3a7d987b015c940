/*
 * Reads standard input whole under a byte limit, tells whether a terminal is at either standard
 * stream, and judges from the bytes alone whether data would act as controls there.
 */
#include "std_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "device.h"

namespace zoltcli {

std::vector<std::uint8_t> ReadStandardInput(std::uint64_t limit, bool *over) {
#if defined(_WIN32)
  // Text mode would turn CR LF into LF and take Ctrl-Z as the end.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  *over = false;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), stdin);
    // Tested before the append, so `data` stays within `limit`; the chunk that would pass it is
    // dropped whole.
    if (data.size() + got > limit) {
      *over = true;
      break;
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    // A short read is the end or an error; ferror below tells which.
    if (got < chunk.size()) break;
  }
  if (std::ferror(stdin)) throw Failure(std::string("cannot read standard input: ") + std::strerror(errno));
  return data;
}

namespace {

bool IsTerminal(std::FILE *stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) == 1;
#endif
}

}  // namespace

bool StdinIsTerminal() { return IsTerminal(stdin); }

bool StdoutIsTerminal() { return IsTerminal(stdout); }

bool LooksLikeText(const std::uint8_t *data, std::size_t size) {
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
      ++i;
      continue;
    }
    // UTF-8 only, and none of the C1 controls (U+0080 to U+009F) that terminals obey.
    std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // C0 and C1 begin only overlong forms, bytes above F4 lie past U+10FFFF, and a sequence cut
    // off by the end of the data is refused too.
    if (length == 0 || b == 0xC0 || b == 0xC1 || b > 0xF4 || i + length > size) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((data[i + k] & 0xC0) != 0x80) return false;
    if (b == 0xC2 && data[i + 1] < 0xA0) return false;
    i += length;
  }
  return true;
}

}  // namespace zoltcli
