// Headers and EXIF read by hand, within the bytes given: neither Windows build of zolt has an
// EXIF library to link, and the two fields wanted here (orientation, the time taken) sit at
// fixed places of the TIFF structure. Every offset is checked against the end before it is read,
// and the walks are counted, so a hostile file costs a few hundred reads at most.
#include <cstring>

#include "picture.h"

namespace zoltpic {
namespace {

std::uint32_t BE16(const std::uint8_t *p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t BE32(const std::uint8_t *p) { return BE16(p) << 16 | BE16(p + 2); }
std::uint32_t LE16(const std::uint8_t *p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t LE24(const std::uint8_t *p) { return std::uint32_t{p[2]} << 16 | LE16(p); }
std::uint32_t LE32(const std::uint8_t *p) { return LE16(p + 2) << 16 | LE16(p); }

bool StartsWith(const std::uint8_t *data, std::size_t size, const char *signature, std::size_t length) {
  return size >= length && std::memcmp(data, signature, length) == 0;
}

// A TIFF structure (EXIF's body): its byte order, and reads that fail rather than run past the end.
struct Tiff {
  const std::uint8_t *data;
  std::size_t size;
  bool little;
  bool U16(std::size_t at, std::uint32_t *out) const {
    if (at > size || size - at < 2) return false;
    *out = little ? LE16(data + at) : BE16(data + at);
    return true;
  }
  bool U32(std::size_t at, std::uint32_t *out) const {
    if (at > size || size - at < 4) return false;
    *out = little ? LE32(data + at) : BE32(data + at);
    return true;
  }
};

constexpr std::uint32_t kMostEntries = 256;  // real IFDs hold a few dozen

// Finds `tag` in the IFD at `ifd`; *type, *count and the offset of its value field.
bool FindTag(const Tiff &tiff, std::uint32_t ifd, std::uint32_t tag, std::uint32_t *type, std::uint32_t *count,
             std::size_t *value_at) {
  std::uint32_t entries = 0;
  if (!tiff.U16(ifd, &entries)) return false;
  if (entries > kMostEntries) entries = kMostEntries;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = std::size_t(ifd) + 2 + std::size_t(i) * 12;
    std::uint32_t t = 0;
    if (!tiff.U16(at, &t)) return false;
    if (t != tag) continue;
    if (!tiff.U16(at + 2, type) || !tiff.U32(at + 4, count)) return false;
    *value_at = at + 8;
    return true;
  }
  return false;
}

// An ASCII value of 19 characters or more ("YYYY:MM:DD HH:MM:SS"), inline or at its offset.
std::optional<std::string> DateTag(const Tiff &tiff, std::uint32_t ifd, std::uint32_t tag) {
  std::uint32_t type = 0, count = 0;
  std::size_t at = 0;
  if (!FindTag(tiff, ifd, tag, &type, &count, &at) || type != 2 || count < 19 || count > 64) return std::nullopt;
  std::uint32_t offset = 0;
  if (!tiff.U32(at, &offset) || offset > tiff.size || tiff.size - offset < 19) return std::nullopt;
  std::string text(reinterpret_cast<const char *>(tiff.data + offset), 19);
  // A camera without a set clock writes spaces or zeros; such a date says nothing.
  for (char c : text)
    if (c != ':' && c != ' ' && (c < '0' || c > '9')) return std::nullopt;
  if (text.compare(0, 4, "0000") == 0 || text[0] == ' ') return std::nullopt;
  return text;
}

// EXIF ("Exif\0\0" and a TIFF structure): the orientation of IFD0 and the time taken.
void ReadExif(const std::uint8_t *data, std::size_t size, Header *header) {
  if (StartsWith(data, size, "Exif\0\0", 6)) data += 6, size -= 6;
  if (size < 8) return;
  Tiff tiff{data, size, false};
  if (StartsWith(data, size, "II*\0", 4)) {
    tiff.little = true;
  } else if (!StartsWith(data, size, "MM\0*", 4)) {
    return;
  }
  std::uint32_t ifd0 = 0;
  if (!tiff.U32(4, &ifd0)) return;
  std::uint32_t type = 0, count = 0, value = 0;
  std::size_t at = 0;
  if (FindTag(tiff, ifd0, 0x0112, &type, &count, &at) && type == 3 && count >= 1 && tiff.U16(at, &value) &&
      value >= 1 && value <= 8)
    header->orientation = int(value);
  std::uint32_t exif_ifd = 0;
  if (FindTag(tiff, ifd0, 0x8769, &type, &count, &at) && (type == 4 || type == 13) && tiff.U32(at, &exif_ifd))
    header->taken = DateTag(tiff, exif_ifd, 0x9003);                // DateTimeOriginal
  if (!header->taken) header->taken = DateTag(tiff, ifd0, 0x0132);  // DateTime: when it was last written
}

void JpegHeader(const std::uint8_t *data, std::size_t size, Header *header) {
  std::size_t at = 2;
  bool exif_seen = false;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length: TEM, RSTn, SOI
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return;  // the frame header comes before any scan
    const std::size_t length = BE16(data + at + 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // A frame header's size is read even when the file is cut inside the segment.
    if (frame && length >= 7 && at + 9 <= size) {
      header->height = BE16(data + at + 5);
      header->width = BE16(data + at + 7);
      return;  // EXIF is written before the frame
    }
    if (length < 2 || length > size - at - 2) return;
    const std::uint8_t *body = data + at + 4;
    const std::size_t body_size = length - 2;
    if (marker == 0xE1 && !exif_seen && StartsWith(body, body_size, "Exif\0\0", 6)) {
      exif_seen = true;  // the first EXIF block is the camera's; later ones are editors' leftovers
      ReadExif(body, body_size, header);
    }
    at += 2 + length;
  }
}

void PngHeader(const std::uint8_t *data, std::size_t size, Header *header) {
  if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
    header->width = BE32(data + 16);
    header->height = BE32(data + 20);
  }
  // eXIf, where a writer put one, comes before the pixels.
  std::size_t at = 8;
  for (int chunks = 0; chunks < 1000 && at + 8 <= size; ++chunks) {
    const std::size_t length = BE32(data + at);
    if (length > size - at - 8) return;
    const std::uint8_t *type = data + at + 4;
    if (std::memcmp(type, "eXIf", 4) == 0) return ReadExif(data + at + 8, length, header);
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return;
    if (length + 12 > size - at) return;  // no room for its CRC: the file ends here
    at += 12 + length;
  }
}

void WebPHeader(const std::uint8_t *data, std::size_t size, Header *header) {
  std::size_t at = 12;
  for (int chunks = 0; chunks < 1000 && at + 8 <= size; ++chunks) {
    const std::size_t length = LE32(data + at + 4);
    if (length > size - at - 8) return;
    const std::uint8_t *body = data + at + 8, *type = data + at;
    if (std::memcmp(type, "VP8X", 4) == 0 && length >= 10) {
      header->width = LE24(body + 4) + 1;
      header->height = LE24(body + 7) + 1;
    } else if (std::memcmp(type, "VP8 ", 4) == 0 && length >= 10 && header->width == 0) {
      if (body[3] == 0x9D && body[4] == 0x01 && body[5] == 0x2A) {
        header->width = LE16(body + 6) & 0x3FFF;
        header->height = LE16(body + 8) & 0x3FFF;
      }
      return;
    } else if (std::memcmp(type, "VP8L", 4) == 0 && length >= 5 && header->width == 0) {
      if (body[0] == 0x2F) {
        const std::uint32_t bits = LE32(body + 1);
        header->width = (bits & 0x3FFF) + 1;
        header->height = (bits >> 14 & 0x3FFF) + 1;
      }
      return;
    } else if (std::memcmp(type, "EXIF", 4) == 0) {
      ReadExif(body, length, header);
    }
    at += 8 + length + (length & 1);  // chunks are padded to even sizes
  }
}

}  // namespace

const char *FormatName(Format format) {
  switch (format) {
    case Format::Jpeg: return "JPEG";
    case Format::Png: return "PNG";
    case Format::Gif: return "GIF";
    case Format::Bmp: return "BMP";
    case Format::WebP: return "WebP";
    case Format::Unknown: break;
  }
  return "data";
}

Format SniffFormat(const std::uint8_t *data, std::size_t size) {
  if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) return Format::Jpeg;
  if (StartsWith(data, size, "\x89PNG\r\n\x1A\n", 8)) return Format::Png;
  if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) return Format::Gif;
  if (size >= 16 && StartsWith(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0) return Format::WebP;
  if (StartsWith(data, size, "BM", 2) && size >= 18) {
    // "BM" alone is too weak a signature: the header size must be one of the known ones.
    const std::uint32_t header = LE32(data + 14);
    if (header == 12 || header == 40 || header == 52 || header == 56 || header == 64 || header == 108 || header == 124)
      return Format::Bmp;
  }
  return Format::Unknown;
}

Header ReadHeader(const std::uint8_t *data, std::size_t size) {
  Header header;
  header.format = SniffFormat(data, size);
  switch (header.format) {
    case Format::Jpeg: JpegHeader(data, size, &header); break;
    case Format::Png: PngHeader(data, size, &header); break;
    case Format::WebP: WebPHeader(data, size, &header); break;
    case Format::Gif:
      if (size >= 10) header.width = LE16(data + 6), header.height = LE16(data + 8);
      break;
    case Format::Bmp:
      if (LE32(data + 14) == 12) {
        if (size >= 22) header.width = LE16(data + 18), header.height = LE16(data + 20);
      } else if (size >= 26) {
        header.width = LE32(data + 18);
        // Negative height: rows stored top down; the picture is as tall either way.
        const auto height = static_cast<std::int32_t>(LE32(data + 22));
        header.height = height < 0 ? 0u - static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(height);
      }
      break;
    case Format::Unknown: break;
  }
  return header;
}

}  // namespace zoltpic
