// What a file on the device holds, told from its first bytes: the picture formats a display
// device's files are likely to carry, with their pixel size when the header gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zoltcli {

struct FileKind {
  std::string name;                            // "JPEG", "PNG", "BMP", "GIF", "WebP", "empty" or "data"
  std::optional<std::uint32_t> width, height;  // as stored
  int orientation = 1;                         // EXIF: 1 is upright as stored

  bool IsPicture() const { return name == "JPEG" || name == "PNG" || name == "BMP" || name == "GIF" || name == "WebP"; }
  // "JPEG 800x480", "PNG", "data".
  std::string Describe() const;
};

// Reads at most `size` bytes of `data`; a truncated or hostile header gives the kind without a
// pixel size, never a read past the end.
FileKind SniffKind(const std::uint8_t *data, std::size_t size);

// How a picture shows on the panel: "fits the panel", "larger than the 800x480 panel", with
// "stored turned (EXIF orientation 6)" when the device would show it sideways; empty for a file
// that is no picture.
std::string PanelFit(const FileKind &kind, unsigned panel_width, unsigned panel_height);

}  // namespace zoltcli
