// make_picture_samples DIR [SIDE]: the sample pictures, SIDE pixels wide (default 16), one file
// per variant, for seed corpora and for trying zolt by hand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "samples.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // options by designated initialisers

// Encodes two small quadrant pictures into every sample format in memory, then writes the results
// to DIR one by one. Exits with 2 when DIR is missing, 1 when a file cannot be written, 0
// otherwise.
int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_picture_samples DIR [SIDE]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const unsigned side = argc > 2 ? unsigned(std::atoi(argv[2])) : 16;
  using namespace samples;
  // Four to three, in integer arithmetic: the default side of 16 gives 16x12.
  const Pixels p = Quadrants(side, side * 3 / 4, kRed, kGreen, kBlue, kWhite);
  // Square, unlike p, so at the default side the frames given for two-frames.gif are 16x12 and
  // 16x16.
  const Pixels clear = Quadrants(side, side, kRed, kGreen, kBlue, kWhite, 0);
  const struct {
    const char *name;
    Bytes bytes;
  } files[] = {
      {"baseline.jpg", Jpeg(p)},
      {"progressive.jpg", Jpeg(p, {.progressive = true})},
      {"cmyk.jpg", Jpeg(p, {.cmyk = true})},
      {"grey.jpg", Jpeg(p, {.grey = true})},
      {"turned.jpg", Jpeg(p, {.orientation = 6, .taken = "2024:07:01 12:30:05"})},
      {"plain.png", Png(p, false)},
      {"alpha.png", Png(clear, true)},
      {"two-frames.gif", Gif({p, clear})},
      {"interlaced.gif", Gif({p}, true)},
      {"picture.bmp", Bmp(p)},
      {"lossy.webp", WebP(p, false)},
      {"lossless.webp", WebP(clear, true)},
  };
  // Stops at the first failure; samples written before it stay in DIR.
  for (const auto &file : files)
    if (!WriteFile(dir + "/" + file.name, file.bytes)) {
      std::fprintf(stderr, "make_picture_samples: cannot write %s/%s\n", dir.c_str(), file.name);
      return 1;
    }
  return 0;
}
