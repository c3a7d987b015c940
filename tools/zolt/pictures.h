// What the commands share about pictures: fitting inputs to the device's panel on the way in
// (--fit), and the names the catalogue remembers for the files on the device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "catalogue.h"
#include "commands.h"
#include "fit.h"

namespace zoltcli {

// --fit[=contain|cover] and --quality Q (FitChoice: commands.h) on a command that adds files.
void DefineFitOptions(CLI::App &command, FitChoice &choice);

// One input as it goes onto the device.
struct Prepared {
  std::string name;                // as the user knows it: the file's name, or "-"
  std::string source;              // the path it was read from
  std::vector<std::uint8_t> data;  // what is written
  std::uint64_t original_size = 0;
  enum class What { kAsIs, kFitted, kKept, kNotPicture, kNotDecoded } what = What::kAsIs;
  std::string note;  // why it went on as it was, when --fit was asked
  zoltpic::Format format = zoltpic::Format::Unknown;
  unsigned width = 0, height = 0, source_width = 0, source_height = 0;
};

// Fits `data` when `choice` asks for it; every input that is not fitted goes on as it is, with
// the reason in `note`.
Prepared Prepare(std::string name, std::string source, std::vector<std::uint8_t> data, const FitChoice &choice,
                 unsigned panel_width, unsigned panel_height);

// A name as a terminal may be given it: control characters (a file name can hold an escape
// sequence) shown as '?'.
std::string PrintableName(const std::string &name);

// "JPEG 4000x3000 3.3 MiB -> 640x480 98.2 KiB", "PNG 300x200, kept (smaller than its JPEG)".
std::string Became(const Prepared &input);

// The names of files, by the digest of their bytes. The catalogue opens on first use, and is made
// only by a command that adds files; when it cannot be opened or breaks, the names are simply
// missing, with one note under -v.
class Names {
 public:
  explicit Names(bool verbose) : verbose_(verbose) {}
  std::optional<std::string> Of(const std::vector<std::uint8_t> &data);
  void Remember(const std::vector<std::uint8_t> &data, const std::string &name, const std::string &source,
                std::uint64_t original_size);
  // `digest`: Digest of the file's bytes, for bytes not kept until the name is remembered.
  void RememberDigest(const std::string &digest, const std::string &name, const std::string &source,
                      std::uint64_t original_size);
  static std::string Digest(const std::vector<std::uint8_t> &data);
  static std::string Digest(const std::uint8_t *data, std::size_t size);
  // Remembers from here to EndBatch in one write to the catalogue.
  void BeginBatch();
  void EndBatch();

 private:
  // The catalogue, opened to read, or (`create`) made when it does not exist yet.
  zoltpic::Catalogue *Open(bool create);
  bool verbose_;
  bool noted_ = false, create_tried_ = false, batch_ = false;
  std::unique_ptr<zoltpic::Catalogue> catalogue_;
};

}  // namespace zoltcli
