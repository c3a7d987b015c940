// Four signatures and their headers, read by hand: libmagic would need its database beside
// zolt.exe and a Windows build Debian does not ship, and it reports pixel sizes for some of
// these formats only.
#include "file_kind.h"

#include <cstring>

namespace zoltcli {
namespace {

std::uint32_t BE16(const std::uint8_t *p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t BE32(const std::uint8_t *p) { return BE16(p) << 16 | BE16(p + 2); }
std::uint32_t LE16(const std::uint8_t *p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t LE32(const std::uint8_t *p) { return LE16(p + 2) << 16 | LE16(p); }

bool StartsWith(const std::uint8_t *data, std::size_t size, const char *signature, std::size_t length) {
  return size >= length && std::memcmp(data, signature, length) == 0;
}

// The frame header (SOFn) carries the size; markers before it are skipped by their lengths.
void JpegSize(const std::uint8_t *data, std::size_t size, FileKind *kind) {
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // Markers without a length: TEM, RSTn, SOI.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return;  // end of image, start of scan: no frame seen
    const std::uint32_t length = BE16(data + at + 2);
    if (length < 2) return;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 9 > size) return;
      kind->height = BE16(data + at + 5);
      kind->width = BE16(data + at + 7);
      return;
    }
    at += 2 + length;
  }
}

}  // namespace

std::string FileKind::Describe() const {
  if (width && height) return name + " " + std::to_string(*width) + "x" + std::to_string(*height);
  return name;
}

FileKind SniffKind(const std::uint8_t *data, std::size_t size) {
  FileKind kind;
  if (size == 0) {
    kind.name = "empty";
  } else if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) {
    kind.name = "JPEG";
    JpegSize(data, size, &kind);
  } else if (StartsWith(data, size, "\x89PNG\r\n\x1A\n", 8)) {
    kind.name = "PNG";
    // IHDR is the first chunk: length, type, then width and height.
    if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
      kind.width = BE32(data + 16);
      kind.height = BE32(data + 20);
    }
  } else if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) {
    kind.name = "GIF";
    if (size >= 10) {
      kind.width = LE16(data + 6);
      kind.height = LE16(data + 8);
    }
  } else if (StartsWith(data, size, "BM", 2) && size >= 18) {
    // "BM" alone is too weak a signature; the header size must be one of the known ones.
    const std::uint32_t header = LE32(data + 14);
    if (header == 12 && size >= 22) {
      kind.name = "BMP";
      kind.width = LE16(data + 18);
      kind.height = LE16(data + 20);
    } else if ((header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124) &&
               size >= 26) {
      kind.name = "BMP";
      kind.width = LE32(data + 18);
      // Negative height: rows stored top-down; the picture is as tall either way.
      const auto height = static_cast<std::int32_t>(LE32(data + 22));
      kind.height = height < 0 ? 0u - static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(height);
    } else {
      kind.name = "data";
    }
  } else {
    kind.name = "data";
  }
  return kind;
}

}  // namespace zoltcli
