// What zolt reads besides the device: files and standard input, bounded, and a user's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system.h"

namespace zoltcli {

// Reads `path` whole ("-": standard input), but never more than `limit` bytes: a device or a
// pipe (/dev/zero) may not end, and a file too big for the device need not be read to be
// refused. *over is set when the input holds more. `size_hint`, the size the caller found,
// sizes the buffer once.
std::vector<std::uint8_t> ReadUpTo(const std::string &path, std::uint64_t limit, bool *over,
                                   std::uintmax_t size_hint = 0);

// Memory reused from one input to the next: grown when an input needs more, never cleared,
// since a read fills what is used. Inputs read in turn then touch fresh pages only for the
// largest of them.
class InputBlock {
 public:
  std::uint8_t *Reserve(std::size_t size);
  std::uint8_t *Data() const { return bytes_.get(); }
  // Gives the memory back, before work that needs no input.
  void Release();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

// Reads the regular file at `path` whole into `block`, which it must be still: the file that
// `stamp` describes, unchanged (size, last change, the same file under the name) before and
// after the read, and no longer when read than it was then. Otherwise a Failure says the file
// changed; `what` ends its messages ("; nothing added").
std::size_t ReadAsLookedAt(const std::string &path, const platform::FileStamp &stamp, InputBlock *block,
                           const std::string &what);

// False when the user said no. On a terminal the question is asked on standard error and read
// from standard input; elsewhere only --yes lets the command go on (else a UsageError).
bool Confirm(const std::string &question, bool yes);

}  // namespace zoltcli
