// Pictures made with the libraries themselves, for the tests and the fuzzers' seeds: every
// format zolt decodes, with the variants that have broken decoders before (progressive, CMYK,
// alpha, interlace, animation, an EXIF orientation).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace samples {

using Bytes = std::vector<std::uint8_t>;
using Colour = std::array<std::uint8_t, 3>;

inline constexpr Colour kRed{220, 30, 30}, kGreen{30, 200, 40}, kBlue{30, 40, 220}, kWhite{250, 250, 250};

// RGBA, rows top down.
struct Pixels {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Four quadrants of the colours given: top left, top right, bottom left, bottom right.
Pixels Quadrants(unsigned width, unsigned height, Colour tl, Colour tr, Colour bl, Colour br, std::uint8_t alpha = 255);
// Noise: compresses badly, so a small picture can still be a big file.
Pixels Noise(unsigned width, unsigned height, unsigned seed);

struct JpegOptions {
  int quality = 90;
  bool progressive = false;
  bool cmyk = false;  // written as Adobe CMYK, inverted as Photoshop writes it
  bool grey = false;
  int orientation = 0;               // an EXIF block with this orientation when 1-8
  std::optional<std::string> taken;  // DateTimeOriginal
};
Bytes Jpeg(const Pixels &pixels, const JpegOptions &options = {});
Bytes Png(const Pixels &pixels, bool alpha);
// Frames of one size; the first frame's pixels with alpha 0 are the transparent colour.
Bytes Gif(const std::vector<Pixels> &frames, bool interlaced = false);
Bytes Bmp(const Pixels &pixels);
Bytes WebP(const Pixels &pixels, bool lossless);

// The EXIF block of an APP1 marker ("Exif\0\0" and TIFF) with an orientation and a date.
Bytes Exif(int orientation, const std::optional<std::string> &taken, bool little_endian = false);

bool WriteFile(const std::string &path, const Bytes &bytes);

}  // namespace samples
