// The picture decoders and the fitting built on them, fed any bytes. Input layout: one byte of
// options, then the file.
//   bit 0: fit to an 800x480 panel instead of only decoding
//   bit 1: cover instead of contain (when fitting)
//   bits 2-3: the size the decode may scale down to: full, a contact sheet's tile, the panel, 1x1
// The budget is a quarter of the default so that libFuzzer's memory limit is never what stops a
// run: a decode over it must be refused, not attempted.
#include "fit.h"
#include "harness.h"
#include "picture.h"

namespace zolt_fuzz {

int RunPicture(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  ++data, --size;
  constexpr std::uint64_t kBudget = zoltpic::kDefaultBudget / 4;
  const zoltpic::Header header = zoltpic::ReadHeader(data, size);
  Check(header.orientation >= 1 && header.orientation <= 8, "the header gave an orientation outside 1-8");
  if (options & 1) {
    zoltpic::FitOptions fit;
    fit.panel_width = 800;
    fit.panel_height = 480;
    fit.mode = options & 2 ? zoltpic::FitMode::Cover : zoltpic::FitMode::Contain;
    fit.budget = kBudget;
    const zoltpic::Fitted fitted = zoltpic::Fit(data, size, fit);
    if (fitted.outcome == zoltpic::Fitted::Outcome::Refused) {
      Check(!fitted.reason.empty(), "a refused fit gave no reason");
      return 0;
    }
    Check(fitted.outcome == zoltpic::Fitted::Outcome::Kept ||
              (fitted.width >= 1 && fitted.width <= 800 && fitted.height >= 1 && fitted.height <= 480),
          "a fitted picture is not within the panel");
    if (fitted.outcome == zoltpic::Fitted::Outcome::Converted) {
      const zoltpic::Decoded back = zoltpic::Decode(fitted.bytes.data(), fitted.bytes.size());
      Check(back.ok && back.image.width == fitted.width && back.image.height == fitted.height,
            "a fitted picture does not decode to the size reported");
    }
    return 0;
  }
  static const unsigned kSizes[4][2] = {{0, 0}, {160, 120}, {800, 480}, {1, 1}};
  zoltpic::DecodeOptions decode;
  decode.budget = kBudget;
  decode.min_width = kSizes[options >> 2 & 3][0];
  decode.min_height = kSizes[options >> 2 & 3][1];
  const zoltpic::Decoded d = zoltpic::Decode(data, size, decode);
  if (!d.ok) {
    Check(!d.reason.empty(), "a failed decode gave no reason");
    Check(d.image.rgb.empty(), "a failed decode kept pixels");
    return 0;
  }
  Check(d.image.width > 0 && d.image.height > 0, "a decoded picture has no pixels");
  Check(d.image.rgb.size() == std::size_t(d.image.width) * d.image.height * 3,
        "a decoded picture's buffer is not its size");
  Check(d.estimate <= kBudget, "a decode went ahead over its budget");
  return 0;
}

}  // namespace zolt_fuzz
