// The picture library on pictures made by the libraries themselves. Colours are compared with a
// tolerance: JPEG and WebP are lossy, and resampling blends the edges between quadrants, so the
// probes sit in each quadrant's middle.
#include <gtest/gtest.h>

// Sample options are given by designated initialisers, naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <zlib.h>

#include "catalogue.h"
#include "colour_check.h"
#include "fit.h"
#include "folder.h"
#include "order.h"
#include "picture.h"
#include "samples.h"
#include "scratch_dir.h"
#include "sheet.h"

namespace {

using samples::Bytes;
using samples::Colour;
using samples::kBlue;
using samples::kGreen;
using samples::kRed;
using samples::kWhite;
using samples::Near;

// The fractions are scaled by the side and truncated, so 0.25 of a 64x48 image is pixel (16, 12),
// whose bytes start at (12 * 64 + 16) * 3 = 2352. Both fractions must stay below 1: fx = 1.0 gives
// x = width, which is the next row's first pixel or, on the last row, past the buffer.
Colour At(const zoltpic::Image &image, double fx, double fy) {
  const unsigned x = unsigned(fx * image.width), y = unsigned(fy * image.height);
  const std::uint8_t *p = &image.rgb[(std::size_t(y) * image.width + x) * 3];
  return {p[0], p[1], p[2]};
}

// Red, green / blue, white: each quadrant where it belongs when the picture is upright.
void ExpectUpright(const zoltpic::Image &image) {
  // Four different colours tell the eight orientations apart, since each turn or mirroring puts at
  // least two of them in another corner. EXPECT is used rather than ASSERT so that one failure
  // still reports the remaining corners, which shows how the picture was turned.
  EXPECT_TRUE(Near(At(image, 0.25, 0.25), kRed)) << "top left";
  EXPECT_TRUE(Near(At(image, 0.75, 0.25), kGreen)) << "top right";
  EXPECT_TRUE(Near(At(image, 0.25, 0.75), kBlue)) << "bottom left";
  EXPECT_TRUE(Near(At(image, 0.75, 0.75), kWhite)) << "bottom right";
}

// The sides differ on purpose of the checks: a decoder that exchanges width and height fails the
// size comparisons even before the colours are probed.
const samples::Pixels kUpright = samples::Quadrants(64, 48, kRed, kGreen, kBlue, kWhite);

// The budget cases leave `format` out, so it is value-initialised there and must not be compared;
// only the decode test reads it.
struct FormatCase {
  const char *name;
  Bytes bytes;
  zoltpic::Format format;
};

TEST(Decode, EveryFormatDecodesToTheSamePicture) {
  // An all-white second frame for the animated GIF. If the decoder returned the last frame, or
  // drew both over each other, the red, green and blue probes would come out white.
  samples::Pixels two = samples::Quadrants(64, 48, kWhite, kWhite, kWhite, kWhite);
  const FormatCase cases[] = {
    {"baseline JPEG", samples::Jpeg(kUpright), zoltpic::Format::Jpeg},
    {"progressive JPEG", samples::Jpeg(kUpright, {.progressive = true}), zoltpic::Format::Jpeg},
    {"CMYK JPEG", samples::Jpeg(kUpright, {.cmyk = true}), zoltpic::Format::Jpeg},
    {"PNG", samples::Png(kUpright, false), zoltpic::Format::Png},
    {"PNG with alpha", samples::Png(kUpright, true), zoltpic::Format::Png},
    {"GIF, the first of two frames", samples::Gif({kUpright, two}), zoltpic::Format::Gif},
    {"interlaced GIF", samples::Gif({kUpright}, true), zoltpic::Format::Gif},
    {"BMP", samples::Bmp(kUpright), zoltpic::Format::Bmp},
#if ZOLTPIC_SYSTEM_DECODERS
    {"lossy WebP", samples::WebP(kUpright, false), zoltpic::Format::WebP},
    {"lossless WebP", samples::WebP(kUpright, true), zoltpic::Format::WebP},
#endif
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The pixels and sizes are read only after ASSERT_TRUE has seen `ok`. That assertion leaves
    // the whole test, so a format that fails to decode also hides the cases after it.
    const zoltpic::Decoded d = zoltpic::Decode(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.image.width, 64u);
    EXPECT_EQ(d.image.height, 48u);
    ExpectUpright(d.image);
  }
}

// A grey JPEG stores one channel, while At reads three bytes per pixel, so this passes only if the
// decoder spreads the grey value over all three. The picture is a single colour, which allows the
// tighter tolerance of 8.
TEST(Decode, GreyJpegComesOutGrey) {
  const Bytes grey = samples::Jpeg(samples::Quadrants(32, 32, kWhite, kWhite, kWhite, kWhite), {.grey = true});
  const zoltpic::Decoded d = zoltpic::Decode(grey.data(), grey.size());
  ASSERT_TRUE(d.ok) << d.reason;
  EXPECT_TRUE(Near(At(d.image, 0.5, 0.5), kWhite, 8));
}

TEST(Decode, TransparencyIsDrawnOverTheBackground) {
  // The last argument is the alpha: red pixels that are fully transparent. A decoder that drops
  // the alpha shows red, and one that mixes up the background's channels is caught because 10, 90
  // and 170 all differ by more than the tolerance of 2.
  const samples::Pixels clear = samples::Quadrants(32, 32, kRed, kRed, kRed, kRed, 0);
  const Colour background{10, 90, 170};
  zoltpic::DecodeOptions options;
  options.background = {background[0], background[1], background[2]};
  for (const Bytes &bytes : {
         samples::Png(clear, true), samples::Gif({clear}),
#if ZOLTPIC_SYSTEM_DECODERS
             samples::WebP(clear, true)
#else
                             samples::Bmp(clear)  // no alpha in a 24-bit BMP: drawn as it is
#endif
       }) {
    const zoltpic::Decoded d = zoltpic::Decode(bytes.data(), bytes.size(), options);
    ASSERT_TRUE(d.ok) << d.reason;
    // BMP fills the third place in builds without the system decoders. Its red stays red, so for
    // that format only the successful decode is checked.
    if (d.format != zoltpic::Format::Bmp) {
      EXPECT_TRUE(Near(At(d.image, 0.5, 0.5), background, 2)) << zoltpic::FormatName(d.format);
    }
  }
}

// The stored quadrants of a picture that is upright (red, green / blue, white) once turned by
// each EXIF orientation: worked out by hand from what each orientation means, not from the code.
struct OrientationCase {
  // `tl`, `tr`, `bl` and `br` are the corners as stored, before any turning, so they go straight
  // into Quadrants when the test builds its JPEG.
  int orientation;
  Colour tl, tr, bl, br;
  bool sideways;  // stored with width and height exchanged
};
// Orientation 6 as an example: stored green, white / red, blue, it has to be turned clockwise. The
// bottom left corner (red) moves to the top left, the top left (green) to the top right, the
// bottom right (blue) to the bottom left and the top right (white) to the bottom right.
// Orientations 5 to 8 exchange the sides, 1 to 4 keep them.
const OrientationCase kOrientations[] = {
    {1, kRed, kGreen, kBlue, kWhite, false}, {2, kGreen, kRed, kWhite, kBlue, false},
    {3, kWhite, kBlue, kGreen, kRed, false}, {4, kBlue, kWhite, kRed, kGreen, false},
    {5, kRed, kBlue, kGreen, kWhite, true},  {6, kGreen, kWhite, kRed, kBlue, true},
    {7, kWhite, kGreen, kBlue, kRed, true},  {8, kBlue, kRed, kWhite, kGreen, true},
};

TEST(Decode, EveryExifOrientationIsTurnedUpright) {
  for (const OrientationCase &c : kOrientations) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    // Sideways cases are stored 48x64 so that all eight come out 64x48 after turning, and one set
    // of expectations serves the whole table.
    const samples::Pixels stored = samples::Quadrants(c.sideways ? 48 : 64, c.sideways ? 64 : 48, c.tl, c.tr, c.bl,
                                                      c.br);
    const Bytes jpeg = samples::Jpeg(stored, {.orientation = c.orientation});
    // The header reports the orientation and works out the upright width without touching the
    // pixels, whereas Decode hands back pixels that are already turned. Callers must therefore not
    // apply the header's orientation to a decoded image a second time.
    const zoltpic::Header header = zoltpic::ReadHeader(jpeg.data(), jpeg.size());
    EXPECT_EQ(header.orientation, c.orientation);
    EXPECT_EQ(header.UprightWidth(), 64u);
    const zoltpic::Decoded d = zoltpic::Decode(jpeg.data(), jpeg.size());
    ASSERT_TRUE(d.ok) << d.reason;
    ASSERT_EQ(d.image.width, 64u);
    ASSERT_EQ(d.image.height, 48u);
    ExpectUpright(d.image);
  }
}

TEST(Header, ExifDateAndBothByteOrders) {
  const Bytes jpeg = samples::Jpeg(kUpright, {.orientation = 6, .taken = "2024:07:01 12:30:05"});
  const zoltpic::Header header = zoltpic::ReadHeader(jpeg.data(), jpeg.size());
  EXPECT_EQ(header.taken.value_or("none"), "2024:07:01 12:30:05");
  // `width` is the stored width, not the upright one: orientation 6 would make the upright width
  // 48.
  EXPECT_EQ(header.width, 64u);
  // The same block little-endian, inside a PNG's eXIf chunk.
  Bytes png = samples::Png(kUpright, false);
  // In a JPEG the block starts with the six bytes "Exif\0\0"; a PNG's eXIf chunk holds only what
  // follows them. That is why six is taken off the length and the copy starts at begin() + 6. The
  // length is written into the last of its four big-endian bytes, so the payload has to stay below
  // 256 bytes.
  const Bytes exif = samples::Exif(8, "2023:01:02 03:04:05", true);
  Bytes chunk = {0, 0, 0, std::uint8_t(exif.size() - 6), 'e', 'X', 'I', 'f'};
  chunk.insert(chunk.end(), exif.begin() + 6, exif.end());
  chunk.insert(chunk.end(), {0, 0, 0, 0});                   // CRC: not checked by the header reader
  // 33 is the 8-byte PNG signature plus the whole IHDR chunk: 4 bytes of length, 4 of type, 13 of
  // data and 4 of CRC. IHDR must come first in a PNG, so this is the earliest place for another
  // chunk.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
  const zoltpic::Header from_png = zoltpic::ReadHeader(png.data(), png.size());
  EXPECT_EQ(from_png.orientation, 8);
  EXPECT_EQ(from_png.taken.value_or("none"), "2023:01:02 03:04:05");
}

TEST(Header, HostileExifIsIgnoredNotFollowed) {
  // Every offset of the EXIF block pointing past its end, and an IFD claiming 65535 entries.
  Bytes exif = samples::Exif(6, "2024:07:01 12:30:05");
  // In these offsets the 6 skips "Exif\0\0". The TIFF header after it takes 8 bytes, with IFD0's
  // offset at its byte 4, and IFD0 follows, starting with a two-byte entry count. The 20-byte cut
  // keeps 6 + 8 + 2 bytes and then only 4 of the first entry's 12.
  Bytes lying = exif;
  lying[6 + 8] = 0xFF, lying[6 + 9] = 0xFF;  // IFD0's entry count
  Bytes far = exif;
  far[6 + 4] = 0x7F;  // IFD0's offset
  Bytes cut(exif.begin(), exif.begin() + 20);
  const struct {
    const char *name;
    const Bytes &block;
    // Orientation 1 is what the reader reports when it finds none. The entry count that lies still
    // yields 6, because the real entries come before the point where the reader runs out of data.
    int orientation;  // what is still read before the damage
  } cases[] = {{"65535 entries", lying, 6}, {"IFD0 past the end", far, 1}, {"cut in an entry", cut, 1}};
  for (const auto &c : cases) {
    // The block is wrapped by hand as a start-of-image marker and one APP1 segment. The segment's
    // big-endian length counts its own two bytes, hence the + 2. The file ends right after the
    // block, so an offset followed too far leaves the buffer.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1, std::uint8_t((c.block.size() + 2) >> 8), std::uint8_t(c.block.size() + 2)};
    jpeg.insert(jpeg.end(), c.block.begin(), c.block.end());
    const zoltpic::Header header = zoltpic::ReadHeader(jpeg.data(), jpeg.size());
    EXPECT_EQ(header.orientation, c.orientation) << c.name;
    // A date may still be found when the orientation was, but a block that yielded no orientation
    // must not yield a date either.
    EXPECT_FALSE(header.taken.has_value() && c.orientation == 1) << c.name;
  }
  // A marker whose length runs past the file: nothing read, nothing found.
  const Bytes truncated = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x', 'i', 'f', 0, 0};
  // The segment claims 0xFFF0 = 65520 bytes in a file of 12, so the reader has to compare the
  // length with what is left before it looks inside.
  EXPECT_EQ(zoltpic::ReadHeader(truncated.data(), truncated.size()).orientation, 1);
}

// A header's stated size replaced, its data left small: the decoder must refuse from the
// header, before it allocates what the header asks for.
Bytes WithJpegSize(Bytes jpeg, unsigned w, unsigned h) {
  // Looks for the first baseline (0xC0) or progressive (0xC2) frame marker after the two-byte
  // start of image. Behind the marker come two bytes of length and one of precision, so the height
  // is at +5 and the width at +7, both big-endian: 60000 = 0xEA60 is stored as EA 60. The bound
  // keeps the write to i + 8 inside the buffer. The parameter is a copy, so the caller's sample
  // stays as it was.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = std::uint8_t(h >> 8), jpeg[i + 6] = std::uint8_t(h);
      jpeg[i + 7] = std::uint8_t(w >> 8), jpeg[i + 8] = std::uint8_t(w);
      return jpeg;
    }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

TEST(Budget, PicturesOverTheBudgetAreRefusedFromTheHeader) {
  Bytes png = samples::Png(kUpright, false);
  png[16] = 0, png[17] = 0, png[18] = 0xEA, png[19] = 0x60;  // 60000 wide
  png[20] = 0, png[21] = 0, png[22] = 0xEA, png[23] = 0x60;  // 60000 high
  // A PNG chunk's CRC covers its type and data, here 4 + 13 = 17 bytes from offset 12, and is
  // stored big-endian at offset 29. It has to be computed after the sizes are patched; with the
  // old CRC the picture could be refused as damaged, and the test would say nothing about the
  // budget.
  const std::uint32_t crc = std::uint32_t(crc32(0, &png[12], 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  Bytes gif = samples::Gif({kUpright});
  // The GIF's screen width and height are two little-endian bytes each from offset 6, so four 0xFF
  // bytes make it 65535x65535.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
  Bytes webp = samples::WebP(kUpright, false);
  // Offset 26 comes after the 12-byte RIFF header, the 8-byte chunk header, the 3-byte frame tag
  // and the 3-byte start code. Each side is 14 bits, little-endian, with scaling bits above them,
  // so FF 3F is the largest side, 16383, with no scaling asked for.
  webp[26] = 0xFF, webp[27] = 0x3F, webp[28] = 0xFF, webp[29] = 0x3F;  // the VP8 frame: 16383x16383
  Bytes bmp = samples::Bmp(kUpright);
  // BMP keeps width at offset 18 and height at 22 as four little-endian bytes. Only the low two of
  // each are replaced: 60 EA reads as 0xEA60 = 60000.
  bmp[18] = 0x60, bmp[19] = 0xEA, bmp[22] = 0x60, bmp[23] = 0xEA;
  const FormatCase cases[] = {
    {"progressive JPEG 60000x60000", WithJpegSize(samples::Jpeg(kUpright, {.progressive = true}), 60000, 60000)},
    {"baseline JPEG 65000x65000", WithJpegSize(samples::Jpeg(kUpright), 65000, 65000)},
    {"PNG 60000x60000", png},
    {"GIF 65535x65535", gif},
    {"BMP 60000x60000", bmp},
#if ZOLTPIC_SYSTEM_DECODERS
    {"WebP 16383x16383", webp},
#endif
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.name);
    const zoltpic::Decoded d = zoltpic::Decode(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(d.ok);
    // The reason has to be the budget's own message. Any other refusal, such as a complaint about
    // damaged data, would mean that the decoder had gone past the header.
    EXPECT_NE(d.reason.find("would take"), std::string::npos) << d.reason;
    EXPECT_GT(d.estimate, zoltpic::kDefaultBudget);
    EXPECT_TRUE(d.image.rgb.empty());
  }
}

#if ZOLTPIC_SYSTEM_DECODERS
TEST(Budget, JpegDecodesAtTheScaleThatIsNeeded) {
  const Bytes big = samples::Jpeg(samples::Quadrants(1600, 1200, kRed, kGreen, kBlue, kWhite));
  // The minimum sizes tell the decoder how small the result may be. 1600x1200 divided by 8 is
  // exactly 200x150, so one eighth is the smallest scale that still satisfies both. `source_width`
  // keeps the size before scaling.
  zoltpic::DecodeOptions options;
  options.min_width = 200;
  options.min_height = 150;
  const zoltpic::Decoded scaled = zoltpic::Decode(big.data(), big.size(), options);
  ASSERT_TRUE(scaled.ok) << scaled.reason;
  EXPECT_EQ(scaled.image.width, 200u);  // one eighth
  EXPECT_EQ(scaled.source_width, 1600u);
  ExpectUpright(scaled.image);
  // The full size does not fit a 4 MiB budget; the eighth does.
  options.budget = 4u << 20;
  // At three bytes per pixel the full picture takes 5,760,000 bytes, more than the 4,194,304 of
  // the budget, while the eighth needs 90,000 for its pixels. The budget is thus weighed against
  // the scale actually decoded. Setting the minimums to 0 below asks for the full size again.
  EXPECT_TRUE(zoltpic::Decode(big.data(), big.size(), options).ok);
  options.min_width = options.min_height = 0;
  const zoltpic::Decoded full = zoltpic::Decode(big.data(), big.size(), options);
  EXPECT_FALSE(full.ok);
  EXPECT_NE(full.reason.find("1600x1200"), std::string::npos) << full.reason;
  // WebP's scaler, likewise.
  const Bytes webp = samples::WebP(samples::Quadrants(1600, 1200, kRed, kGreen, kBlue, kWhite), false);
  // `options` is shared by all the steps, so the minimums and the default budget have to be put
  // back before the WebP case; otherwise it would still run with 4 MiB and no scaling.
  options.min_width = 200, options.min_height = 150, options.budget = zoltpic::kDefaultBudget;
  const zoltpic::Decoded w = zoltpic::Decode(webp.data(), webp.size(), options);
  ASSERT_TRUE(w.ok) << w.reason;
  EXPECT_EQ(w.image.width, 200u);
}
#else
TEST(Budget, WithoutScalingDecodersTheBudgetIsTheFullSize) {
  const Bytes big = samples::Jpeg(samples::Quadrants(1600, 1200, kRed, kGreen, kBlue, kWhite));
  zoltpic::DecodeOptions options;
  options.min_width = 200;
  options.min_height = 150;
  // The minimum sizes are accepted but change nothing here: the picture comes back 1600 wide, and
  // the smaller budget refuses it although a scaled version would have fitted.
  const zoltpic::Decoded full = zoltpic::Decode(big.data(), big.size(), options);
  ASSERT_TRUE(full.ok) << full.reason;
  EXPECT_EQ(full.image.width, 1600u);
  options.budget = 4u << 20;
  EXPECT_NE(zoltpic::Decode(big.data(), big.size(), options).reason.find("would take"), std::string::npos);
  const Bytes webp = samples::WebP(kUpright, false);
  EXPECT_EQ(zoltpic::Decode(webp.data(), webp.size()).reason, "WebP is not decoded by this build of zolt");
}
#endif

TEST(Decode, DamagedPicturesGiveAReasonNeverACrash) {
  const Bytes whole[] = {
    samples::Jpeg(kUpright),
    samples::Jpeg(kUpright, {.progressive = true}),
    samples::Jpeg(kUpright, {.cmyk = true}),
    samples::Png(kUpright, true),
    samples::Gif({kUpright}),
    samples::Bmp(kUpright),
#if ZOLTPIC_SYSTEM_DECODERS
    samples::WebP(kUpright, false),
    samples::WebP(kUpright, true)
#endif
  };
  // Counts the refusals so that the loop can't pass with nearly every cut accepted. Some cuts may
  // decode, for instance when just the last byte is gone, so the test asks only for more than 8
  // out of up to 32 runs (24 without the WebP samples).
  unsigned refused = 0;
  for (const Bytes &bytes : whole)
    for (std::size_t cut : {std::size_t(12), std::size_t(40), bytes.size() / 2, bytes.size() - 1}) {
      // Guards the fixed cuts of 12 and 40 bytes: for a shorter sample, begin() + cut would lie
      // past the end.
      if (cut >= bytes.size()) continue;
      // The cut is copied into a vector of its own, rather than passed as a shorter length over
      // the whole sample, so that the missing bytes are not there to be read by mistake.
      const Bytes part(bytes.begin(), bytes.begin() + long(cut));
      const zoltpic::Decoded d = zoltpic::Decode(part.data(), part.size());
      if (!d.ok) {
        ++refused;
        EXPECT_FALSE(d.reason.empty());
      } else {
        // What was decoded of a cut file (libjpeg fills the rest grey) is the whole picture's size.
        EXPECT_EQ(d.image.rgb.size(), std::size_t(d.image.width) * d.image.height * 3);
      }
    }
  EXPECT_GT(refused, 8u);
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(zoltpic::Decode(text.data(), text.size()).reason, "not a picture");
}

// ---- fitting

zoltpic::FitOptions Panel(zoltpic::FitMode mode = zoltpic::FitMode::Contain) {
  // The fitting tests share this 800x480 panel, a ratio of 5:3. The expected sizes below are
  // worked out from it, so changing it means recalculating them.
  zoltpic::FitOptions options;
  options.panel_width = 800;
  options.panel_height = 480;
  options.mode = mode;
  return options;
}

bool HasMarker(const Bytes &jpeg, std::uint8_t marker) {
  // A plain search for the byte pair, without walking the segments. Inside JPEG scan data a 0xFF
  // byte is followed by 0x00 or a restart marker, so compressed pixels can't pass for the markers
  // asked about here. Writing the bound as i + 1 < size() also keeps an empty vector from wrapping
  // around.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
  return false;
}

TEST(Fit, SizesWithinAndCovering) {
  // Contain takes the smaller of the two scales: 4000x3000 gives min(800/4000, 480/3000) = 0.16,
  // so 640x480. Cover takes the larger, 0.2, which makes 800x600, and cuts it to 800x480. Neither
  // enlarges: 1000x200 would need a scale of 2.4 to cover the panel, so it stays at 1 and is only
  // cut to 800x200.
  struct Case {
    unsigned w, h;
    zoltpic::FitMode mode;
    unsigned want_w, want_h;
  } cases[] = {
      {4000, 3000, zoltpic::FitMode::Contain, 640, 480}, {4000, 3000, zoltpic::FitMode::Cover, 800, 480},
      {3000, 4000, zoltpic::FitMode::Contain, 360, 480}, {3000, 4000, zoltpic::FitMode::Cover, 800, 480},
      {1600, 480, zoltpic::FitMode::Contain, 800, 240},  {1600, 480, zoltpic::FitMode::Cover, 800, 480},
      {400, 300, zoltpic::FitMode::Contain, 400, 300},   {400, 300, zoltpic::FitMode::Cover, 400, 300},
      {1000, 200, zoltpic::FitMode::Cover, 800, 200},    {800, 480, zoltpic::FitMode::Contain, 800, 480},
  };
  for (const Case &c : cases) {
    unsigned w = 0, h = 0;
    zoltpic::FittedSize(c.w, c.h, Panel(c.mode), &w, &h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(Fit, LargePortraitPhotoBecomesAnUprightBaselineJpegWithoutMetadata) {
  // Stored landscape, tagged to be turned clockwise: upright it is portrait.
  const samples::Pixels stored = samples::Quadrants(1200, 900, kGreen, kWhite, kRed, kBlue);
  const Bytes photo = samples::Jpeg(stored, {.progressive = true, .orientation = 6, .taken = "2024:07:01 12:30:05"});
  // The source counts as 900x1200 once turned, so the scale is min(800/900, 480/1200) = 0.4 and
  // the result 360x480. Fitting the stored 1200x900 instead would give 640x480, which the width
  // check catches.
  const zoltpic::Fitted fitted = zoltpic::Fit(photo.data(), photo.size(), Panel());
  ASSERT_EQ(fitted.outcome, zoltpic::Fitted::Outcome::Converted) << fitted.reason;
  EXPECT_EQ(fitted.source_width, 900u);
  EXPECT_EQ(fitted.width, 360u);
  EXPECT_EQ(fitted.height, 480u);
  EXPECT_TRUE(HasMarker(fitted.bytes, 0xC0));   // baseline
  EXPECT_FALSE(HasMarker(fitted.bytes, 0xC2));  // not progressive
  EXPECT_FALSE(HasMarker(fitted.bytes, 0xE1));  // no EXIF: nothing left to turn it again
  const zoltpic::Decoded back = zoltpic::Decode(fitted.bytes.data(), fitted.bytes.size());
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.image.width, 360u);
  ExpectUpright(back.image);
  // The same bytes every time.
  EXPECT_EQ(zoltpic::Fit(photo.data(), photo.size(), Panel()).bytes, fitted.bytes);
}

TEST(Fit, CoverCropsTheCentre) {
  // Bands: the top and bottom twelfth black, which a cover of a 4:3 picture on 5:3 cuts away
  // (a tenth at each end).
  samples::Pixels banded = samples::Quadrants(1200, 900, kWhite, kWhite, kWhite, kWhite);
  // Each band is 75 rows high. Cover scales by 2/3 to 800x600 and cuts 60 rows from each end,
  // which is 90 source rows, so the band goes with 15 rows to spare. Contain scales to 640x480,
  // where the band is 40 rows high and the probe at 0.02 lands in row 9. fill_n writes three of
  // the four bytes and leaves the alpha alone.
  for (unsigned y = 0; y < 900; ++y)
    if (y < 75 || y >= 825)
      for (unsigned x = 0; x < 1200; ++x) std::fill_n(&banded.rgba[(std::size_t(y) * 1200 + x) * 4], 3, 0);
  const Bytes png = samples::Png(banded, false);
  const zoltpic::Fitted cover = zoltpic::Fit(png.data(), png.size(), Panel(zoltpic::FitMode::Cover));
  const zoltpic::Fitted contain = zoltpic::Fit(png.data(), png.size(), Panel());
  ASSERT_EQ(cover.outcome, zoltpic::Fitted::Outcome::Converted) << cover.reason;
  const zoltpic::Decoded c = zoltpic::Decode(cover.bytes.data(), cover.bytes.size());
  const zoltpic::Decoded w = zoltpic::Decode(contain.bytes.data(), contain.bytes.size());
  ASSERT_TRUE(c.ok && w.ok);
  EXPECT_EQ(c.image.width, 800u);
  EXPECT_EQ(c.image.height, 480u);
  EXPECT_TRUE(Near(At(c.image, 0.5, 0.02), kWhite));           // the band is gone
  EXPECT_TRUE(Near(At(w.image, 0.5, 0.02), Colour{0, 0, 0}));  // and kept when contained
}

TEST(Fit, SmallPictureSmallerThanItsJpegIsKept) {
  const Bytes small = samples::Jpeg(samples::Noise(200, 100, 3), {.quality = 40});
  const zoltpic::Fitted kept = zoltpic::Fit(small.data(), small.size(), Panel());
  // Kept comes with empty `bytes`: the result doesn't carry a copy of the input, so a caller has
  // to go on with the file it passed in.
  EXPECT_EQ(kept.outcome, zoltpic::Fitted::Outcome::Kept);
  EXPECT_TRUE(kept.bytes.empty());
  // Within the panel but turned: kept as it is it would show sideways.
  const Bytes turned = samples::Jpeg(samples::Quadrants(100, 200, kRed, kGreen, kBlue, kWhite),
                                     {.quality = 40, .orientation = 6});
  // Upright this picture is 200x100 and needs no scaling, yet it must be converted: the turn has
  // to be made in the pixels because the output carries no EXIF.
  EXPECT_EQ(zoltpic::Fit(turned.data(), turned.size(), Panel()).outcome, zoltpic::Fitted::Outcome::Converted);
  // Within the panel, but a noisy lossless file much larger than its JPEG.
  const Bytes noisy = samples::Png(samples::Noise(300, 200, 1), false);
  const zoltpic::Fitted converted = zoltpic::Fit(noisy.data(), noisy.size(), Panel());
  EXPECT_EQ(converted.outcome, zoltpic::Fitted::Outcome::Converted);
  EXPECT_LT(converted.bytes.size(), noisy.size());
  EXPECT_EQ(converted.width, 300u);  // not enlarged
}

TEST(Fit, QualityChangesTheSizeAndNonPicturesAreRefused) {
  const Bytes photo = samples::Jpeg(samples::Noise(1000, 600, 2), {.quality = 95});
  zoltpic::FitOptions low = Panel(), high = Panel();
  low.quality = 30, high.quality = 95;
  const zoltpic::Fitted a = zoltpic::Fit(photo.data(), photo.size(), low),
                        b = zoltpic::Fit(photo.data(), photo.size(), high);
  ASSERT_EQ(a.outcome, zoltpic::Fitted::Outcome::Converted);
  // Both results have the same 800x480 pixels, so the difference in size comes from the quality
  // alone. Asking for a factor of two shows that the setting really reaches the encoder.
  EXPECT_LT(a.bytes.size() * 2, b.bytes.size());
  const Bytes text = {'#', '!', '/', 'b', 'i', 'n'};
  const zoltpic::Fitted refused = zoltpic::Fit(text.data(), text.size(), Panel());
  EXPECT_EQ(refused.outcome, zoltpic::Fitted::Outcome::Refused);
  EXPECT_EQ(refused.reason, "not a picture");
}

// ---- contact sheets

// Where tile `t` of a sheet of `columns` starts, as the sheet lays it out.
Colour TileProbe(const zoltpic::Image &sheet, unsigned t, double fx, double fy) {
  // Tiles are 160x120 with 4 pixels before each, so tile 3 starts at x = 4 + 3 * 164 = 496. The
  // row is fixed at the first one, so `t` must be a tile of the sheet's top row, and both
  // fractions must stay below 1.
  const unsigned x = 4 + t * 164, y = 4;
  const std::uint8_t *p = &sheet.rgb[(std::size_t(y + unsigned(fy * 120)) * sheet.width + x + unsigned(fx * 160)) * 3];
  return {p[0], p[1], p[2]};
}

TEST(Sheet, EveryFormatDrawnUprightAndEveryCrossedTileExplained) {
  const samples::Pixels sideways = samples::Quadrants(90, 120, kGreen, kWhite, kRed,
                                                      kBlue);  // orientation 6 of kUpright
  Bytes damaged = samples::Png(kUpright, false);
  // 60 bytes keep the signature and the complete IHDR, which end at byte 33, so the file is still
  // recognised as a PNG with a known size but can't be decoded. That makes it a crossed tile
  // rather than a file left out like the text.
  damaged.resize(60);
  const Bytes text = {'n', 'o', 't', 'e', 's'};
  const std::vector<Bytes> files = {samples::Jpeg(samples::Quadrants(320, 240, kRed, kGreen, kBlue, kWhite)),
                                    text,
                                    samples::Jpeg(kUpright, {.cmyk = true}),
                                    samples::Jpeg(sideways, {.orientation = 6}),
                                    damaged,
                                    samples::Gif({kUpright}),
                                    samples::Bmp(kUpright),
                                    samples::Png(kUpright, true)};
  std::vector<zoltpic::SheetFile> sheet_files;
  for (std::size_t i = 0; i < files.size(); ++i)
    sheet_files.push_back({unsigned(i), files[i].data(), files[i].size(), i == 3 ? "Caf\xc3\xa9 \xe2\x98\x95.jpg" : ""});
  const zoltpic::Sheet sheet = zoltpic::ContactSheet(sheet_files);
  EXPECT_EQ(sheet.pictures, 7u);  // the text file gets no tile
  EXPECT_EQ(sheet.tiles, 7u);
  EXPECT_EQ(sheet.drawn, 6u);
  ASSERT_EQ(sheet.legend.size(), 1u);
  // The legend goes by the file's number, not the tile's. Leaving out file 1 moves the later ones
  // up by one, so the damaged file 4 sits in tile 3, the tile skipped by the loop below.
  EXPECT_EQ(sheet.legend[0].rfind("4: PNG", 0), 0u) << sheet.legend[0];
  const zoltpic::Decoded png = zoltpic::Decode(sheet.png.data(), sheet.png.size());
  ASSERT_TRUE(png.ok) << png.reason;
  EXPECT_EQ(png.image.width, 4u + 7 * 164);
  // Each drawn tile shows its picture upright: tile 0 fills it, the others are centred in it.
  for (unsigned t : {0u, 1u, 2u, 4u, 5u, 6u}) {
    SCOPED_TRACE("tile " + std::to_string(t));
    // The probes sit closer to the middle than in ExpectUpright because small pictures don't fill
    // their tile. A 64x48 picture centred in 160x120 covers x 48 to 112 and y 36 to 84; 0.35 lands
    // near (56, 42) in its top left quadrant and 0.65 near (104, 78) in its bottom right, while
    // 0.25 would miss it.
    EXPECT_TRUE(Near(TileProbe(png.image, t, 0.35, 0.35), kRed));
    EXPECT_TRUE(Near(TileProbe(png.image, t, 0.65, 0.65), kWhite));
  }
  // The damaged picture's tile is crossed: its corner is the cross's colour, not the tile's.
  const Colour corner = TileProbe(png.image, 3, 0.0, 0.0);
  EXPECT_GT(int(corner[0]), int(corner[1]) + 60);
}

TEST(Sheet, NoPicturesNoSheet) {
  const Bytes text = {'n', 'o', 't', 'e', 's'};
  // The second entry has a null pointer and length 0: an empty file must be passed over without
  // its data being read. With no pictures at all the PNG stays empty, so callers have to check for
  // that before writing it out.
  const zoltpic::Sheet sheet = zoltpic::ContactSheet({{0, text.data(), text.size(), ""}, {1, nullptr, 0, ""}});
  EXPECT_EQ(sheet.pictures, 0u);
  EXPECT_TRUE(sheet.png.empty());
}

TEST(Sheet, PanelFitAndPrintableNames) {
  // The comparison uses the upright size: 480x800 with orientation 6 counts as 800x480 and fills
  // the panel, with a note that it is stored turned. A size of 0x0 means that the header gave
  // none, and must not be reported as fitting.
  const struct {
    unsigned w, h;
    int orientation;
    const char *want;
  } cases[] = {{800, 480, 1, "fills the panel"},
               {640, 480, 1, "fits the panel"},
               {4000, 3000, 1, "larger than the 800x480 panel"},
               {480, 800, 6, "fills the panel, stored turned (EXIF orientation 6)"},
               {0, 0, 1, "size unknown"}};
  for (const auto &c : cases) {
    zoltpic::Header header;
    header.width = c.w, header.height = c.h, header.orientation = c.orientation;
    EXPECT_EQ(zoltpic::PanelFit(header, 800, 480), c.want);
  }
  // Replacement goes by character, not by byte: the two-byte e-acute and the three-byte cup each
  // become one question mark, and so does the newline. The second argument caps the length of the
  // result.
  EXPECT_EQ(zoltpic::Printable("Caf\xc3\xa9 \xe2\x98\x95\n", 20), "Caf? ??");
  EXPECT_EQ(zoltpic::Printable("0123456789", 4), "0123");
}

// ---- folders

TEST(Folder, NaturalCaseInsensitiveOrder) {
  // Runs of digits compare by value, so 2, 7, 16 and 100 come in that order whatever the case of
  // the letters around them. IMG_10 and img_010 have equal values, and the one without the leading
  // zero goes first.
  const std::vector<std::string> want = {"a.jpg",           "Holiday 2.jpg", "holiday 7.jpg", "Holiday 16.jpg",
                                         "holiday 100.jpg", "IMG_0009.JPG",  "IMG_10.jpg",    "img_010.jpg",
                                         "img_0011.jpg",    "zebra.png"};
  // Starting from the reverse order makes sure that the comparison does the sorting.
  std::vector<std::string> names(want.rbegin(), want.rend());
  std::sort(names.begin(), names.end(), zoltpic::NaturalLess);
  EXPECT_EQ(names, want);
  // std::sort needs a strict ordering: no name may come before itself, and names that differ only
  // in case must still be ordered one way and not both, or the result would depend on the order in
  // which the folder was read.
  EXPECT_FALSE(zoltpic::NaturalLess("x", "x"));
  EXPECT_NE(zoltpic::NaturalLess("A", "a"), zoltpic::NaturalLess("a", "A"));  // still a total order
}

TEST(Folder, JunkHiddenAndSecondLinksAreLeftOutWithANote) {
  zolt_test::ScratchDir dir("zolt-picture-folder");
  // The stream is a temporary, so it is closed and its text is in the file by the end of the
  // statement, before any listing. It creates no folders, which is why Sub and .thumbnails are
  // made before files are written into them.
  const auto write = [&](const std::string &name, const std::string &text) { std::ofstream(dir.path() / name) << text; };
  write("Beach 10.jpg", "ten");
  write("beach 9.jpg", "nine");
  write(".DS_Store", "x");
  write("Thumbs.db", "x");
  write("DESKTOP.INI", "x");
  write("._Beach 10.jpg", "x");
  write(".hidden.jpg", "x");
  // Three ways for a name not to be a file of its own: a symlink to a listed file, a hard link
  // sharing one with it, and a symlink to nothing. The first two are counted as duplicates, the
  // third goes under `other`.
  std::filesystem::create_symlink("Beach 10.jpg", dir.path() / "alias.jpg");
  std::filesystem::create_hard_link(dir.path() / "beach 9.jpg", dir.path() / "zz copy.jpg");
  std::filesystem::create_symlink("missing.jpg", dir.path() / "broken.jpg");
  std::filesystem::create_directory(dir.path() / "Sub");
  const zoltpic::FolderListing listing = zoltpic::ListFolder(dir.path(), false);
  std::vector<std::string> names;
  for (const auto &f : listing.files) names.push_back(f.name);
  // alias.jpg sorts first but is the link: the real name stays.
  EXPECT_EQ(names, (std::vector<std::string>{"beach 9.jpg", "Beach 10.jpg"}));
  // The four are .DS_Store, Thumbs.db, DESKTOP.INI and the "._" companion file, so junk names
  // match whatever their case. A "._" name counts as junk and not as hidden, which leaves
  // .hidden.jpg alone in that list.
  EXPECT_EQ(listing.junk.size(), 4u);
  EXPECT_EQ(listing.hidden, std::vector<std::string>{".hidden.jpg"});
  EXPECT_EQ(listing.duplicates.size(), 2u);
  EXPECT_EQ(listing.folders, std::vector<std::string>{"Sub"});
  EXPECT_EQ(listing.other, std::vector<std::string>{"broken.jpg"});
  const std::string note = listing.Note();
  EXPECT_NE(note.find("4 junk files"), std::string::npos) << note;
  EXPECT_NE(note.find("alias.jpg = Beach 10.jpg"), std::string::npos) << note;
  // --all-files: junk and hidden files back, links still counted once.
  const zoltpic::FolderListing all = zoltpic::ListFolder(dir.path(), true);
  // Seven is the two pictures, the four junk files and the hidden one. The links and the broken
  // symlink stay out in this mode too.
  EXPECT_EQ(all.files.size(), 7u);
  EXPECT_TRUE(all.junk.empty());
  EXPECT_THROW(zoltpic::ListFolder(dir.path() / "nowhere", false), std::filesystem::filesystem_error);
  // Recursive: the subfolder's files by their path below the folder, a hidden folder left alone.
  write("Sub/Beach 1.jpg", "one");
  std::filesystem::create_directory(dir.path() / ".thumbnails");
  write(".thumbnails/t.png", "x");
  // A symlink back to the folder itself: following it would never end. It is reported under
  // `folders` and not entered, while Sub, which was entered, no longer appears there.
  std::filesystem::create_directory_symlink(".", dir.path() / "loop");
  const zoltpic::FolderListing deep = zoltpic::ListFolder(dir.path(), false, true);
  names.clear();
  for (const auto &f : deep.files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"beach 9.jpg", "Beach 10.jpg", "Sub/Beach 1.jpg"}));
  EXPECT_EQ(deep.folders, std::vector<std::string>{"loop"});
}

// ---- orders

TEST(Order, SwapsGiveEveryPermutation) {
  // order[i] names the file that should end up in position i. The list starts sorted, so
  // next_permutation goes through all 5! = 120 arrangements, and any five items can be arranged
  // with at most four swaps.
  std::vector<unsigned> order = {0, 1, 2, 3, 4};
  unsigned tried = 0;
  do {
    std::vector<unsigned> files = {0, 1, 2, 3, 4};
    const auto swaps = zoltpic::SwapsFor(order);
    EXPECT_LE(swaps.size(), 4u);
    // The swaps are positions to be carried out one after the other, each on the result of the one
    // before. Order {2, 0, 1}, for example, can be reached by swapping positions 0 and 2 and then
    // 1 and 2; in the reverse sequence the same pairs give {1, 2, 0}.
    for (auto [a, b] : swaps) std::swap(files[a], files[b]);
    EXPECT_EQ(files, order);
    ++tried;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(tried, 120u);
  EXPECT_TRUE(zoltpic::SwapsFor({0, 1, 2}).empty());
}

TEST(Order, PermutationsAreChecked) {
  // An empty string means that the order is valid; otherwise the text is the message itself, so
  // its wording is part of what is tested.
  EXPECT_EQ(zoltpic::CheckPermutation({2, 0, 1}, 3), "");
  EXPECT_EQ(zoltpic::CheckPermutation({0, 1}, 3), "the new order names 2 files; the device has 3");
  EXPECT_EQ(zoltpic::CheckPermutation({0, 1, 3}, 3), "there is no file 3 (the files are 0 to 2)");
  EXPECT_EQ(zoltpic::CheckPermutation({0, 1, 1}, 3), "file 1 is named twice");
}

TEST(Order, SyncPlansTouchOnlyWhatChanged) {
  // `remove` holds positions on the device, `add` positions in the wanted list, and `order` refers
  // to the files left after removing, with the added ones behind them. For "two gone, one new", a
  // b c d loses 1 and 2 and becomes a d, gains wanted[1] to become a d x, and order {0, 2, 1}
  // makes it a x d.
  struct Case {
    const char *name;
    std::vector<std::string> device, wanted;
    std::vector<unsigned> remove;
    std::vector<std::size_t> add;
    std::vector<unsigned> order;
  } cases[] = {
      {"the same", {"a", "b", "c"}, {"a", "b", "c"}, {}, {}, {0, 1, 2}},
      {"empty device", {}, {"a", "b"}, {}, {0, 1}, {0, 1}},
      {"two gone, one new", {"a", "b", "c", "d"}, {"a", "x", "d"}, {1, 2}, {1}, {0, 2, 1}},
      {"reordered only", {"a", "b", "c"}, {"c", "a", "b"}, {}, {}, {2, 0, 1}},
      {"the same picture twice", {"a", "a", "b"}, {"a", "b", "a", "a"}, {}, {3}, {0, 2, 1, 3}},
      {"emptied", {"a", "b"}, {}, {0, 1}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const zoltpic::SyncPlan plan = zoltpic::PlanSync(c.device, c.wanted);
    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.add, c.add);
    EXPECT_EQ(plan.order, c.order);
    // Carried out, the plan leaves exactly the wanted files in the wanted order.
    std::vector<std::string> files = c.device;
    // Removal runs from the last entry back, because erasing a file moves the later ones down by
    // one. This relies on `remove` being in ascending order.
    for (auto n = plan.remove.rbegin(); n != plan.remove.rend(); ++n) files.erase(files.begin() + *n);
    for (std::size_t i : plan.add) files.push_back(c.wanted[i]);
    for (auto [a, b] : zoltpic::SwapsFor(plan.order)) std::swap(files[a], files[b]);
    EXPECT_EQ(files, c.wanted);
    // The name is turned into a std::string so that the text is compared and not the pointers. A
    // mere reordering also counts as a change.
    EXPECT_EQ(plan.Changes(), std::string(c.name) != "the same");
  }
}

// ---- the catalogue

#if !ZOLTPIC_CATALOGUE
TEST(Catalogue, ABuildWithoutSqliteSaysSo) {
  // A build without SQLite keeps the same interface: constructing a catalogue doesn't throw,
  // Problem() gives the cause and Remember returns false, so callers need no special case.
  zoltpic::Catalogue catalogue("/tmp/never-made.sqlite");
  EXPECT_FALSE(catalogue.IsOpen());
  EXPECT_NE(catalogue.Problem().find("no SQLite"), std::string::npos);
  EXPECT_FALSE(catalogue.Remember("aa", {"x", "y", 0}));
}
#else

TEST(Catalogue, RemembersAcrossOpensAndSurvivesDamage) {
  zolt_test::ScratchDir dir("zolt-picture-catalogue");
  // Neither "deep" nor "zolt" exists yet, so opening the catalogue has to create the folders on
  // the way to its file.
  const std::string path = (dir.path() / "deep" / "zolt" / "catalogue.sqlite").string();
  {
    // The block ends the first catalogue's life before the next one opens the same path, so what
    // the second finds has come from the file and not from memory.
    zoltpic::Catalogue catalogue(path);
    ASSERT_TRUE(catalogue.IsOpen()) << catalogue.Problem();
    EXPECT_TRUE(catalogue.Remember("aa", {"Beach 7.jpg", "/photos/Beach 7.jpg", 3300000}));
    // Quotes and SQL inside a name must be stored as plain data and come back unchanged. The
    // second entry for "aa" below has to replace the first one rather than fail on the existing
    // key.
    EXPECT_TRUE(catalogue.Remember("bb", {"it's \"quoted\"; DROP TABLE files", "/x", 0}));
    EXPECT_TRUE(catalogue.Remember("aa", {"Renamed.jpg", "/photos/Renamed.jpg", 3300000}));
  }
  {
    zoltpic::Catalogue catalogue(path);
    ASSERT_TRUE(catalogue.IsOpen());
    EXPECT_EQ(catalogue.Find("aa").value_or(zoltpic::CatalogueEntry{}).name, "Renamed.jpg");
    EXPECT_EQ(catalogue.Find("aa")->original_size, 3300000u);
    EXPECT_EQ(catalogue.Find("bb")->name, "it's \"quoted\"; DROP TABLE files");
    EXPECT_FALSE(catalogue.Find("cc").has_value());
  }
  // The temporary stream closes the file before the catalogue opens it. From then on a broken file
  // must show only in the return values: not open, a problem given, nothing found and nothing
  // remembered, with no exception reaching the caller.
  std::ofstream(path, std::ios::trunc) << std::string(4096, 'x');  // not a database any more
  zoltpic::Catalogue damaged(path);
  EXPECT_FALSE(damaged.IsOpen());
  EXPECT_FALSE(damaged.Problem().empty());
  EXPECT_FALSE(damaged.Find("aa").has_value());
  EXPECT_FALSE(damaged.Remember("aa", {"x", "y", 0}));
}
#endif

}  // namespace
