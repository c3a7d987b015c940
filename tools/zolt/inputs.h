// What zolt reads besides the device: files and standard input, bounded, and a user's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zoltcli {

// Reads `path` whole ("-": standard input), but never more than `limit` bytes: a device or a
// pipe (/dev/zero) may not end, and a file too big for the device need not be read to be
// refused. *over is set when the input holds more. `size_hint`, the size the caller found,
// sizes the buffer once.
std::vector<std::uint8_t> ReadUpTo(const std::string &path, std::uint64_t limit, bool *over,
                                   std::uintmax_t size_hint = 0);

// One block that input after input is read into, so that adding many files touches the pages
// of one, not of a fresh one per file. Never cleared: every byte handed on was read.
class InputBuffer {
 public:
  // As ReadUpTo, into this block; what it held before is gone.
  void Read(const std::string &path, std::uint64_t limit, bool *over, std::uintmax_t size_hint = 0);
  const std::uint8_t *data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  void Grow(std::size_t capacity);
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0, size_ = 0;
};

// False when the user said no. On a terminal the question is asked on standard error and read
// from standard input; elsewhere only --yes lets the command go on (else a UsageError).
bool Confirm(const std::string &question, bool yes);

}  // namespace zoltcli
