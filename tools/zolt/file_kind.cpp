// The signatures and headers are read by the picture library's header reader, the one the
// decoders use, so that what ls calls a picture is what a contact sheet draws.
#include "file_kind.h"

#include "picture.h"
#include "sheet.h"

namespace zoltcli {

std::string FileKind::Describe() const {
  if (width && height) return name + " " + std::to_string(*width) + "x" + std::to_string(*height);
  return name;
}

FileKind SniffKind(const std::uint8_t *data, std::size_t size) {
  FileKind kind;
  if (size == 0) {
    kind.name = "empty";
    return kind;
  }
  const zoltpic::Header header = zoltpic::ReadHeader(data, size);
  kind.name = zoltpic::FormatName(header.format);
  if (header.width != 0 && header.height != 0) kind.width = header.width, kind.height = header.height;
  kind.orientation = header.orientation;
  return kind;
}

std::string PanelFit(const FileKind &kind, unsigned panel_width, unsigned panel_height) {
  if (!kind.IsPicture()) return {};
  zoltpic::Header header;
  header.width = kind.width.value_or(0);
  header.height = kind.height.value_or(0);
  header.orientation = kind.orientation;
  return zoltpic::PanelFit(header, panel_width, panel_height);
}

}  // namespace zoltcli
