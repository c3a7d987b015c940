// A picture made for the panel: upright, no larger than the panel, a baseline JPEG without
// metadata. The same bytes in give the same bytes out, so a folder fitted twice is the same set
// of files and a sync can tell what changed by content alone.
#pragma once

#include "picture.h"

namespace zoltpic {

enum class FitMode {
  Contain,  // the whole picture within the panel
  Cover,    // the panel filled, the picture's centre kept and the rest cropped
};

struct FitOptions {
  unsigned panel_width = 0, panel_height = 0;
  FitMode mode = FitMode::Contain;
  int quality = 85;  // of the JPEG written: 1-100
  std::uint64_t budget = kDefaultBudget;
  Rgb background{255, 255, 255};  // under transparent pixels, as when a PNG is flattened
};

// The JPEG quality a user gave: 1-100.
constexpr bool ValidQuality(int quality) { return quality >= 1 && quality <= 100; }

struct Fitted {
  enum class Outcome {
    Converted,  // `bytes` holds the new JPEG
    Kept,       // already within the panel, upright, and smaller than a JPEG of it would be
    Refused,    // not a picture, or not decodable: `reason` says why
  } outcome = Outcome::Refused;
  std::string reason;
  std::vector<std::uint8_t> bytes;               // Converted only
  Format format = Format::Unknown;               // of the input
  unsigned source_width = 0, source_height = 0;  // the input, upright
  unsigned width = 0, height = 0;                // what was written (or kept), upright
};

Fitted Fit(const std::uint8_t *data, std::size_t size, const FitOptions &options);

// The size a picture of width x height (upright) becomes: never larger than it was, since a
// panel shows an enlarged small picture no better than the device would.
void FittedSize(unsigned width, unsigned height, const FitOptions &options, unsigned *out_width, unsigned *out_height);

// A baseline JPEG of the image, without metadata; empty when the encoder fails.
std::vector<std::uint8_t> EncodeJpeg(const Image &image, int quality);

}  // namespace zoltpic
