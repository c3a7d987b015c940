/*
 * Makes new pictures out of an RGB one by turning, resampling or cutting, leaving the source
 * untouched. Pixels are three bytes each in rows without padding, so pixel (x, y) starts at (y *
 * width + x) * 3. The row factor is widened to size_t before multiplying, since the product for a
 * large picture could wrap in 32 bits.
 */
#include <algorithm>
#include <stdexcept>

#include "picture.h"
#include "stb_budget.h"

namespace zoltpic {

Image Orient(const Image &image, int orientation) {
  // 1 means stored upright; a value outside 1 to 8 is treated the same, so a bad tag leaves the
  // picture as it is.
  if (orientation <= 1 || orientation > 8) return image;
  const unsigned w = image.width, h = image.height;
  Image out;
  // 5 to 8 exchange rows and columns, so the output takes the stored height as its width.
  out.width = orientation >= 5 ? h : w;
  out.height = orientation >= 5 ? w : h;
  out.rgb.resize(image.rgb.size());
  for (unsigned y = 0; y < out.height; ++y)
    for (unsigned x = 0; x < out.width; ++x) {
      // Where the displayed pixel (x, y) is stored.
      unsigned sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                  // mirrored
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;  // turned half round
        case 4: sy = h - 1 - y; break;                  // upside down mirrored
        case 5: sx = y, sy = x; break;                  // transposed
        // A stored 3x2 picture comes out 2x3; its displayed (0, 0) is read from sx = 0, sy = 2 - 1
        // - 0 = 1, the bottom left pixel.
        case 6: sx = y, sy = h - 1 - x; break;          // to be turned clockwise
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;  // transversed
        case 8: sx = w - 1 - y, sy = x; break;          // to be turned anticlockwise
      }
      const std::uint8_t *from = &image.rgb[(std::size_t(sy) * w + sx) * 3];
      std::uint8_t *to = &out.rgb[(std::size_t(y) * out.width + x) * 3];
      to[0] = from[0], to[1] = from[1], to[2] = from[2];
    }
  return out;
}

Image Resize(const Image &image, unsigned width, unsigned height) {
  if (width == image.width && height == image.height) return image;
  Image out;
  out.width = width;
  out.height = height;
  out.rgb.resize(std::size_t(width) * height * 3);
  if (!StbResize(image.rgb.data(), image.width, image.height, out.rgb.data(), width, height))
    throw std::bad_alloc();  // its only failure is a scratch allocation
  return out;
}

Image Crop(const Image &image, unsigned x, unsigned y, unsigned width, unsigned height) {
  // The corner is clamped before the size, so the unsigned subtractions below cannot wrap. In a
  // picture 100 wide, x = 90 with width = 20 leaves 10 columns, and x = 150 leaves none.
  x = std::min(x, image.width);
  y = std::min(y, image.height);
  width = std::min(width, image.width - x);
  height = std::min(height, image.height - y);
  Image out;
  out.width = width;
  out.height = height;
  out.rgb.resize(std::size_t(width) * height * 3);
  for (unsigned row = 0; row < height; ++row)
    std::copy_n(&image.rgb[(std::size_t(y + row) * image.width + x) * 3], std::size_t(width) * 3,
                &out.rgb[std::size_t(row) * width * 3]);
  return out;
}

}  // namespace zoltpic
