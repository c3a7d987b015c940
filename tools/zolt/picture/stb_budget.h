// stb's single-header libraries, compiled once (stb.cpp) and reached through these few
// functions, so that their configuration (which formats, which allocator) is stated in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zoltpic {

// While one lives, every allocation stb_image makes on this thread is charged to `budget`
// bytes; one that would pass it fails, and stb_image reports "outofmem" instead of taking it.
class StbAllowance {
 public:
  explicit StbAllowance(std::uint64_t budget);
  ~StbAllowance();
  StbAllowance(const StbAllowance &) = delete;
  StbAllowance &operator=(const StbAllowance &) = delete;

 private:
  std::uint64_t previous_;
};

// Four channels (RGBA) always; nullptr on failure, with StbFailure() saying why.
std::uint8_t *StbLoad(const std::uint8_t *data, int size, int *width, int *height, int *channels);
const char *StbFailure();
void StbFree(std::uint8_t *pixels);

// RGB resampled to exactly `width` x `height` into `out` (width * height * 3 bytes).
bool StbResize(const std::uint8_t *rgb, unsigned in_width, unsigned in_height, std::uint8_t *out, unsigned width,
               unsigned height);

// A baseline JPEG of RGB pixels at `quality` (1-100), appended to `out`. Only in the build
// without libjpeg-turbo.
bool StbWriteJpeg(const std::uint8_t *rgb, unsigned width, unsigned height, int quality, std::vector<std::uint8_t> *out);

bool StbWritePng(const std::uint8_t *rgb, unsigned width, unsigned height, std::vector<std::uint8_t> *out);

// The rectangles stb_easy_font draws a line of printable ASCII with, from (0, 0).
struct TextBox {
  int x, y, width, height;
};
std::vector<TextBox> StbTextBoxes(const std::string &printable);

}  // namespace zoltpic
