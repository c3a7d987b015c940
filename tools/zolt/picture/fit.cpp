/*
 * Turns encoded picture bytes into a JPEG that fits the panel, or reports why not. Fit reads the
 * header, derives a target size so the decoder can work at reduced scale, decodes, crops and
 * resizes, then passes the pixels to EncodeJpeg. Only after encoding does it compare byte counts,
 * since the input may be the better file to keep. Scale and Scaled are used both before and after
 * decoding, so the two size estimates follow the same rounding.
 */
#include "fit.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "stb_budget.h"

#if ZOLTPIC_SYSTEM_DECODERS
#include <jpeglib.h>
#endif

namespace zoltpic {
namespace {

// Contain: the largest scale at which the picture is within the panel. Cover: the smallest at
// which it covers it. Neither enlarges.
double Scale(unsigned width, unsigned height, const FitOptions &options) {
  // For 4000x3000 on an 800x480 panel the ratios are 0.2 and 0.16: Contain takes 0.16 (640x480),
  // Cover 0.2 (800x600). Both sides must be non-zero.
  const double sx = double(options.panel_width) / width, sy = double(options.panel_height) / height;
  return std::min(1.0, options.mode == FitMode::Contain ? std::min(sx, sy) : std::max(sx, sy));
}

// The floor of 1 keeps a very thin picture from rounding to a side of zero.
unsigned Scaled(unsigned side, double scale) { return std::max(1u, unsigned(std::lround(side * scale))); }

#if ZOLTPIC_SYSTEM_DECODERS
// `manager` must stay the first member: JpegFail casts libjpeg's pointer to it back to the whole
// struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, so control jumps back to the setjmp in EncodeJpeg.
[[noreturn]] void JpegFail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }
#endif

}  // namespace

void FittedSize(unsigned width, unsigned height, const FitOptions &options, unsigned *out_width, unsigned *out_height) {
  // Under Cover one scaled side may exceed the panel; the clamp cuts it, so 800x600 becomes
  // 800x480.
  const double scale = Scale(width, height, options);
  *out_width = std::min(Scaled(width, scale), std::max(options.panel_width, 1u));
  *out_height = std::min(Scaled(height, scale), std::max(options.panel_height, 1u));
}

std::vector<std::uint8_t> EncodeJpeg(const Image &image, int quality) {
  std::vector<std::uint8_t> bytes;
  if (image.width == 0 || image.height == 0) return bytes;
#if ZOLTPIC_SYSTEM_DECODERS
  jpeg_compress_struct cinfo;
  JpegError error;
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  std::memset(&cinfo, 0, sizeof cinfo);
  // Set before jpeg_create_compress, which can itself report an error.
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // baseline, 4:2:0, a JFIF header and nothing else
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.optimize_coding = TRUE;  // still baseline: Huffman tables made for the picture
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Rows are packed RGB without padding; widening to size_t first keeps the offset from
    // overflowing 32 bits.
    JSAMPROW row = const_cast<JSAMPROW>(&image.rgb[std::size_t(cinfo.next_scanline) * image.width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Caught here so that the buffer libjpeg allocated is still freed below.
  try {
    bytes.assign(buffer, buffer + size);
  } catch (const std::bad_alloc &) {
    bytes.clear();
  }
  std::free(buffer);
#else
  if (!StbWriteJpeg(image.rgb.data(), image.width, image.height, quality, &bytes)) bytes.clear();
#endif
  return bytes;
}

Fitted Fit(const std::uint8_t *data, std::size_t size, const FitOptions &options) {
  // The outcome starts as Refused, so early returns need only set a reason.
  Fitted out;
  const Header header = ReadHeader(data, size);
  out.format = header.format;
  if (header.format == Format::Unknown) {
    out.reason = size == 0 ? "empty" : "not a picture";
    return out;
  }
  if (options.panel_width == 0 || options.panel_height == 0) {
    out.reason = "the device reports no panel size";
    return out;
  }
  // The size wanted, from the header, so that the decoder can scale on the way in.
  unsigned want_w = 0, want_h = 0, scaled_w = 0, scaled_h = 0;
  if (header.width != 0 && header.height != 0) {
    const double scale = Scale(header.UprightWidth(), header.UprightHeight(), options);
    scaled_w = Scaled(header.UprightWidth(), scale);
    scaled_h = Scaled(header.UprightHeight(), scale);
  }
  DecodeOptions decode;
  decode.budget = options.budget;
  decode.background = options.background;
  // The uncropped size, not the panel's: Cover still needs the part that is cropped later.
  decode.min_width = scaled_w;
  decode.min_height = scaled_h;
  Decoded picture = Decode(data, size, decode);
  if (!picture.ok) {
    out.reason = picture.reason;
    return out;
  }
  // The source's upright size, from what was decoded when the header did not say.
  out.source_width = picture.orientation >= 5 ? picture.source_height : picture.source_width;
  out.source_height = picture.orientation >= 5 ? picture.source_width : picture.source_height;
  if (out.source_width == 0 || out.source_height == 0)
    out.source_width = picture.image.width, out.source_height = picture.image.height;
  FittedSize(out.source_width, out.source_height, options, &want_w, &want_h);
  const double scale = Scale(out.source_width, out.source_height, options);
  scaled_w = Scaled(out.source_width, scale);
  scaled_h = Scaled(out.source_height, scale);
  try {
    Image image = std::move(picture.image);
    // The sizes differ only when FittedSize clamped a side.
    if (want_w != scaled_w || want_h != scaled_h) {
      // Cover: the centre of the picture, in the decoded picture's own pixels.
      const unsigned crop_w = std::max(1u, unsigned(std::lround(double(image.width) * want_w / scaled_w)));
      // If 4000x3000 was decoded at 1000x750, a wanted 480 of 600 gives 600 rows, starting at row
      // 75.
      const unsigned crop_h = std::max(1u, unsigned(std::lround(double(image.height) * want_h / scaled_h)));
      image = Crop(image, (image.width - std::min(crop_w, image.width)) / 2,
                   (image.height - std::min(crop_h, image.height)) / 2, crop_w, crop_h);
    }
    image = Resize(image, want_w, want_h);
    out.width = want_w;
    out.height = want_h;
    out.bytes = EncodeJpeg(image, options.quality);
  } catch (const std::bad_alloc &) {
    out.reason = "out of memory while fitting";
    out.bytes.clear();
    return out;
  }
  if (out.bytes.empty()) {
    out.reason = "the JPEG encoder failed";
    return out;
  }
  const bool within = out.source_width <= options.panel_width && out.source_height <= options.panel_height;
  // A tie keeps the input; a rotated picture is converted whatever its size.
  if (within && header.orientation == 1 && size <= out.bytes.size()) {
    out.outcome = Fitted::Outcome::Kept;
    out.bytes.clear();
    out.width = out.source_width;
    out.height = out.source_height;
    return out;
  }
  out.outcome = Fitted::Outcome::Converted;
  return out;
}

}  // namespace zoltpic
