// What a file on the device holds, told from its first bytes: the picture formats a display
// device's files are likely to carry, with their pixel size when the header gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zoltcli {

struct FileKind {
  std::string name;  // "JPEG", "PNG", "BMP", "GIF", "empty" or "data"
  std::optional<std::uint32_t> width, height;

  bool IsPicture() const { return name == "JPEG" || name == "PNG" || name == "BMP" || name == "GIF"; }
  // "JPEG 800x480", "PNG", "data".
  std::string Describe() const;
};

// Reads at most `size` bytes of `data`; a truncated or hostile header gives the kind without a
// pixel size, never a read past the end.
FileKind SniffKind(const std::uint8_t *data, std::size_t size);

}  // namespace zoltcli
