// Pictures as zolt handles them: decoded within a memory budget that is checked from the header
// before any pixel memory is taken, turned upright by their EXIF orientation, and fitted to the
// device's panel. Everything here works on bytes in memory, so that a device's file, a file on
// disk and a fuzzer's input take the same path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zoltpic {

enum class Format { Unknown, Jpeg, Png, Gif, Bmp, WebP };

// "JPEG", "PNG", "GIF", "BMP", "WebP", or "data".
const char *FormatName(Format format);
// The format by its signature; Unknown for anything else (a truncated signature included).
Format SniffFormat(const std::uint8_t *data, std::size_t size);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Eight bits a channel, red, green, blue, rows top down without padding.
struct Image {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// What a decode may take: pixel buffers and the decoder's own working memory together, as
// estimated from the header. 256 MiB holds a 40-megapixel progressive JPEG at full size, and
// any JPEG at all once the decoder's scaling is used; a 32-bit zolt.exe can still afford it.
constexpr std::uint64_t kDefaultBudget = 256ull << 20;

struct DecodeOptions {
  std::uint64_t budget = kDefaultBudget;
  // The smallest size, upright, the caller will use: a decoder that can scale while it decodes
  // (JPEG's DCT scaling, WebP's scaler) goes no smaller than this. 0 x 0: full size.
  unsigned min_width = 0, min_height = 0;
  // Transparent pixels are drawn over this; the panel shows no transparency.
  Rgb background{255, 255, 255};
  bool upright = true;  // apply the EXIF orientation
};

struct Decoded {
  bool ok = false;
  std::string reason;  // when !ok: why, in a few words ("CMYK JPEG damaged: ...")
  Format format = Format::Unknown;
  unsigned source_width = 0, source_height = 0;  // as stored, before scaling or turning
  int orientation = 1;                           // EXIF 1-8; 1 when there is none
  std::uint64_t estimate = 0;                    // the memory the decode was allowed to take
  Image image;                                   // upright when options.upright
};

Decoded Decode(const std::uint8_t *data, std::size_t size, const DecodeOptions &options = {});

// The header alone: format, stored size, orientation, and what a full decode would take.
// Reads nothing past `size`, allocates nothing for pixels.
struct Header {
  Format format = Format::Unknown;
  unsigned width = 0, height = 0;  // 0 x 0 when the header does not say
  int orientation = 1;
  std::optional<std::string> taken;  // EXIF DateTimeOriginal ("2024:07:01 12:30:00")
  // Upright size: width and height exchanged for orientations 5-8.
  unsigned UprightWidth() const { return orientation >= 5 ? height : width; }
  unsigned UprightHeight() const { return orientation >= 5 ? width : height; }
};
Header ReadHeader(const std::uint8_t *data, std::size_t size);

// Turns an image as stored into its upright form for an EXIF orientation (1-8).
Image Orient(const Image &image, int orientation);
// Resamples to exactly width x height (gamma-aware, a Mitchell filter when shrinking).
Image Resize(const Image &image, unsigned width, unsigned height);
// The rectangle of `image` at (x, y).
Image Crop(const Image &image, unsigned x, unsigned y, unsigned width, unsigned height);

}  // namespace zoltpic
