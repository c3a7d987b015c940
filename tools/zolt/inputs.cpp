#include "inputs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>

#include "device.h"
#include "std_streams.h"
#include "text.h"

namespace zoltcli {

std::vector<std::uint8_t> ReadUpTo(const std::string &path, std::uint64_t limit, bool *over, std::uintmax_t size_hint) {
  if (path == "-") return ReadStandardInput(limit, over);
  *over = false;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Failure("cannot read " + path + ": " + Reason());
  std::vector<std::uint8_t> data;
  // A regular file's size is known: its bytes go into one block, not a chain of regrowths.
  // A size that is wrong (a file still growing, a pipe's 0) only costs a regrowth.
  if (size_hint > 0) data.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(size_hint, limit)));
  // Left uninitialised: only what a read filled is copied out.
  constexpr std::size_t kChunk = 64 * 1024;
  const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kChunk]);
  while (file) {
    file.read(reinterpret_cast<char *>(chunk.get()), static_cast<std::streamsize>(kChunk));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (data.size() + got > limit) {
      *over = true;
      break;
    }
    data.insert(data.end(), chunk.get(), chunk.get() + got);
  }
  if (file.bad()) throw Failure("cannot read " + path + ": " + Reason());
  return data;
}

std::uint8_t *InputBlock::Reserve(std::size_t size) {
  if (size > capacity_ || !bytes_) {
    // Uninitialised: clearing pages only to read over them costs as much as the read.
    bytes_.reset(new std::uint8_t[std::max<std::size_t>(size, 1)]);
    capacity_ = size;
  }
  return bytes_.get();
}

void InputBlock::Release() {
  bytes_.reset();
  capacity_ = 0;
}

std::size_t ReadAsLookedAt(const std::string &path, const platform::FileStamp &stamp, InputBlock *block,
                           const std::string &what) {
  platform::InputFile file;
  if (!file.Open(path)) throw Failure("cannot read " + path + ": " + Reason() + what);
  platform::InputFile::Kind kind{};
  platform::FileStamp now;
  const auto changed = [&](const std::string &how) {
    return Failure(path + ": changed while zolt was adding it (" + how + ")" + what);
  };
  if (!file.Look(&kind, &now)) throw Failure("cannot read " + path + ": " + Reason() + what);
  if (kind != platform::InputFile::Kind::kRegular || now != stamp) throw changed("another file, size or time");
  const auto size = static_cast<std::size_t>(stamp.size);
  std::uint8_t *into = block->Reserve(size);
  const std::int64_t got = file.Read(into, size);
  if (got < 0) throw Failure("cannot read " + path + ": " + Reason() + what);
  if (static_cast<std::uint64_t>(got) != stamp.size) throw changed("shorter when read");
  std::uint8_t more = 0;
  const std::int64_t beyond = file.Read(&more, 1);
  if (beyond < 0) throw Failure("cannot read " + path + ": " + Reason() + what);
  if (beyond != 0) throw changed("longer when read");
  // Written to in place while it was read: its time of last change moved.
  if (!file.Look(&kind, &now)) throw Failure("cannot read " + path + ": " + Reason() + what);
  if (now != stamp) throw changed("written to while it was read");
  return size;
}

bool Confirm(const std::string &question, bool yes) {
  if (yes) return true;
  if (!StdinIsTerminal())
    throw UsageError(question.substr(0, question.size() - 1) +
                     ": not asked, standard input is not a terminal; "
                     "--yes confirms it");
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  char answer[64] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
    std::fprintf(stderr, "\n");
    return false;
  }
  std::string word(answer);
  while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word == "y" || word == "yes";
}

}  // namespace zoltcli
