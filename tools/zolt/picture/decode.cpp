// One decoder per format, each given the budget before it allocates. On Linux the decoders are
// the libraries distributions keep patched and fuzzed (libjpeg-turbo, libpng, giflib, libwebp);
// BMP, which none of them reads, and every format in the Windows build, where Debian ships none
// of them for mingw, go through stb_image, whose every allocation is charged to the budget.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "picture.h"
#include "stb_budget.h"

#if ZOLTPIC_SYSTEM_DECODERS
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#endif

namespace zoltpic {
namespace {

constexpr std::uint64_t kSlack = 1u << 20;  // decoders' fixed tables and row buffers

std::string MiB(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

std::string Size(unsigned w, unsigned h) { return std::to_string(w) + "x" + std::to_string(h); }

// The refusal every decoder gives for a picture over the budget, with the figures.
bool OverBudget(Decoded *out, std::uint64_t estimate, const DecodeOptions &options) {
  out->estimate = estimate;
  if (estimate <= options.budget) return false;
  out->reason = std::string(FormatName(out->format)) + " " + Size(out->source_width, out->source_height) +
                " would take " + MiB(estimate) + " to decode (at most " + MiB(options.budget) + ")";
  return true;
}

// Straight RGBA over the background, rounding as a photo tool does.
void Composite(const std::uint8_t *rgba, std::size_t pixels, Rgb background, std::uint8_t *rgb) {
  const std::uint8_t bg[3] = {background.r, background.g, background.b};
  for (std::size_t i = 0; i < pixels; ++i, rgba += 4, rgb += 3) {
    const unsigned a = rgba[3];
    for (int c = 0; c < 3; ++c) rgb[c] = std::uint8_t((rgba[c] * a + bg[c] * (255 - a) + 127) / 255);
  }
}

bool AllocateImage(Image *image, unsigned w, unsigned h, Decoded *out) {
  try {
    image->width = w;
    image->height = h;
    image->rgb.assign(std::size_t(w) * h * 3, 0);
    return true;
  } catch (const std::bad_alloc &) {
    out->reason = "out of memory for " + Size(w, h) + " pixels";
    return false;
  }
}

// stb_image for what it decodes in this build; req 4 so that alpha is composited here, alike
// for every format.
bool DecodeStb(const std::uint8_t *data, std::size_t size, const DecodeOptions &options, std::uint64_t estimate,
               Decoded *out) {
  if (size > std::size_t(INT32_MAX)) {
    out->reason = "file too large to decode";
    return false;
  }
  if (OverBudget(out, estimate, options)) return false;
  StbAllowance allowance(options.budget);
  int w = 0, h = 0, channels = 0;
  std::uint8_t *rgba = StbLoad(data, int(size), &w, &h, &channels);
  if (rgba == nullptr) {
    out->reason = std::string(FormatName(out->format)) + " not decoded: " + StbFailure();
    return false;
  }
  const bool ok = AllocateImage(&out->image, unsigned(w), unsigned(h), out);
  if (ok) Composite(rgba, std::size_t(w) * h, options.background, out->image.rgb.data());
  StbFree(rgba);
  return ok;
}

#if ZOLTPIC_SYSTEM_DECODERS

// The size a decoder that can scale need not go below, as stored: `min` is upright.
void NeededStored(const DecodeOptions &options, int orientation, unsigned *w, unsigned *h) {
  *w = orientation >= 5 ? options.min_height : options.min_width;
  *h = orientation >= 5 ? options.min_width : options.min_height;
}

// ---- JPEG (libjpeg-turbo, its libjpeg interface: the scan limit and the memory limit need it)

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFail(j_common_ptr cinfo) {
  auto *error = reinterpret_cast<JpegError *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

void JpegMessage(j_common_ptr cinfo, int level) {
  // A damaged stream warns once per damaged stretch; past a few hundred it is noise to decode,
  // and each warning costs time.
  if (level < 0 && ++cinfo->err->num_warnings > 200) {
    auto *error = reinterpret_cast<JpegError *>(cinfo->err);
    std::snprintf(error->message, sizeof error->message, "too damaged (over 200 corrupt stretches)");
    std::longjmp(error->jump, 1);
  }
}

// A progressive JPEG may hold any number of scans, each a pass over the whole picture: a small
// hostile file can ask for hours. Real encoders write ten or so.
constexpr int kMostScans = 256;

void JpegProgress(j_common_ptr common) {
  auto *cinfo = reinterpret_cast<j_decompress_ptr>(common);
  if (cinfo->is_decompressor && cinfo->input_scan_number > kMostScans) {
    auto *error = reinterpret_cast<JpegError *>(common->err);
    std::snprintf(error->message, sizeof error->message, "more than %d scans", kMostScans);
    std::longjmp(error->jump, 1);
  }
}

bool DecodeJpeg(const std::uint8_t *data, std::size_t size, const DecodeOptions &options, Decoded *out) {
  // Everything that lives across the jump is made before it: nothing is constructed between
  // setjmp and a longjmp back to it.
  jpeg_decompress_struct cinfo;
  JpegError error;
  jpeg_progress_mgr progress;
  std::vector<std::uint8_t> cmyk;
  std::vector<JSAMPROW> rows;
  bool started = false;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  error.manager.emit_message = JpegMessage;
  error.message[0] = '\0';
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    out->image = Image{};
    out->reason = std::string(started ? "JPEG damaged: " : "JPEG header unreadable: ") + error.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = JpegProgress;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  out->source_width = cinfo.image_width;
  out->source_height = cinfo.image_height;
  const bool four = cinfo.num_components == 4;
  if (four && cinfo.jpeg_color_space != JCS_CMYK && cinfo.jpeg_color_space != JCS_YCCK) {
    jpeg_destroy_decompress(&cinfo);
    out->reason = "JPEG with four channels that are not CMYK";
    return false;
  }
  cinfo.out_color_space = four ? JCS_CMYK : JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;  // the same pixels on every CPU, so fitting stays reproducible
  // The decoder's own scaling (M/8): the smallest that still gives the size asked for.
  unsigned need_w = 0, need_h = 0;
  NeededStored(options, out->orientation, &need_w, &need_h);
  cinfo.scale_denom = 8;
  cinfo.scale_num = 8;
  for (unsigned m = 1; m < 8; ++m) {
    const std::uint64_t w = (std::uint64_t(cinfo.image_width) * m + 7) / 8;
    const std::uint64_t h = (std::uint64_t(cinfo.image_height) * m + 7) / 8;
    if (w >= need_w && h >= need_h && (need_w | need_h) != 0) {
      cinfo.scale_num = m;
      break;
    }
  }
  jpeg_calc_output_dimensions(&cinfo);
  const std::uint64_t ow = cinfo.output_width, oh = cinfo.output_height;
  // Output (and a CMYK copy), the upright copy, and for a progressive or multi-scan picture the
  // whole picture's coefficients at full size, which scaling does not shrink.
  std::uint64_t estimate = ow * oh * (3 + 3 + (four ? 4 : 0)) + kSlack;
  if (jpeg_has_multiple_scans(&cinfo))
    estimate += std::uint64_t(cinfo.image_width + 16) * (cinfo.image_height + 16) * cinfo.num_components * 2;
  if (OverBudget(out, estimate, options)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The coefficient arrays come from libjpeg's large pools, which honour this cap: the estimate
  // above is enforced, not only hoped for.
  cinfo.mem->max_memory_to_use = long(std::min<std::uint64_t>(options.budget, LONG_MAX));
  started = true;
  jpeg_start_decompress(&cinfo);
  if (!AllocateImage(&out->image, cinfo.output_width, cinfo.output_height, out)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const unsigned channels = four ? 4 : 3;
  std::uint8_t *target = out->image.rgb.data();
  if (four) {
    cmyk.resize(std::size_t(cinfo.output_width) * cinfo.output_height * 4);
    target = cmyk.data();
  }
  rows.resize(cinfo.output_height);
  for (unsigned y = 0; y < cinfo.output_height; ++y) rows[y] = target + std::size_t(y) * cinfo.output_width * channels;
  while (cinfo.output_scanline < cinfo.output_height)
    jpeg_read_scanlines(&cinfo, &rows[cinfo.output_scanline], cinfo.output_height - cinfo.output_scanline);
  // Photoshop, and every writer that adds Adobe's marker, stores CMYK inverted (255: no ink).
  const bool inverted = cinfo.saw_Adobe_marker;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (four) {
    const std::size_t pixels = cmyk.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i) {
      unsigned c[4];
      for (int k = 0; k < 4; ++k) c[k] = inverted ? cmyk[i * 4 + k] : 255u - cmyk[i * 4 + k];
      for (int k = 0; k < 3; ++k) out->image.rgb[i * 3 + k] = std::uint8_t((c[k] * c[3] + 127) / 255);
    }
  }
  return true;
}

// ---- PNG (libpng's simplified interface: it composites over the background itself)

bool DecodePng(const std::uint8_t *data, std::size_t size, const DecodeOptions &options, Decoded *out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    out->reason = std::string("PNG header unreadable: ") + image.message;
    return false;
  }
  out->source_width = image.width;
  out->source_height = image.height;
  // Output, the upright copy, and libpng's rows (sixteen-bit, two of them).
  const std::uint64_t estimate = std::uint64_t(image.width) * image.height * 6 + std::uint64_t(image.width) * 16 +
                                 kSlack;
  if (OverBudget(out, estimate, options)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  if (!AllocateImage(&out->image, image.width, image.height, out)) {
    png_image_free(&image);
    return false;
  }
  const png_color background{options.background.r, options.background.g, options.background.b};
  if (!png_image_finish_read(&image, &background, out->image.rgb.data(), 0, nullptr)) {
    out->reason = std::string("PNG damaged: ") + image.message;
    png_image_free(&image);
    out->image = Image{};
    return false;
  }
  return true;
}

// ---- GIF (giflib, record by record: only the first frame is read, not the whole animation)

struct GifSource {
  const std::uint8_t *data;
  std::size_t size, at;
};

int GifRead(GifFileType *gif, GifByteType *buffer, int length) {
  auto *source = static_cast<GifSource *>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(std::size_t(std::max(length, 0)), source->size - source->at);
  std::memcpy(buffer, source->data + source->at, n);
  source->at += n;
  return int(n);
}

std::string GifReason(int code) {
  const char *text = GifErrorString(code);
  return text != nullptr ? text : "error " + std::to_string(code);
}

bool DecodeGif(const std::uint8_t *data, std::size_t size, const DecodeOptions &options, Decoded *out) {
  GifSource source{data, size, 0};
  int code = 0;
  GifFileType *gif = DGifOpen(&source, GifRead, &code);
  if (gif == nullptr) {
    out->reason = "GIF header unreadable: " + GifReason(code);
    return false;
  }
  std::unique_ptr<GifFileType, void (*)(GifFileType *)> owner(gif, [](GifFileType *g) { DGifCloseFile(g, nullptr); });
  out->source_width = unsigned(gif->SWidth);
  out->source_height = unsigned(gif->SHeight);
  int transparent = -1;
  // Extensions before the first frame: comments, application blocks, its graphic control.
  for (int records = 0;; ++records) {
    GifRecordType type;
    if (records > 4096 || DGifGetRecordType(gif, &type) == GIF_ERROR) {
      out->reason = "GIF damaged before its first frame" +
                    (records > 4096 ? std::string() : ": " + GifReason(gif->Error));
      return false;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      out->reason = "GIF without a frame";
      return false;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int function = 0;
      GifByteType *block = nullptr;
      if (DGifGetExtension(gif, &function, &block) == GIF_ERROR) {
        out->reason = "GIF damaged: " + GifReason(gif->Error);
        return false;
      }
      if (function == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control;
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      for (int blocks = 0; block != nullptr; ++blocks) {
        if (blocks > 65536 || DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
          out->reason = "GIF damaged in an extension";
          return false;
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) {
      out->reason = "GIF damaged: " + GifReason(gif->Error);
      return false;
    }
    break;
  }
  const GifImageDesc &frame = gif->Image;
  const ColorMapObject *map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (map == nullptr || frame.Width <= 0 || frame.Height <= 0) {
    out->reason = map == nullptr ? "GIF without colours" : "GIF with an empty first frame";
    return false;
  }
  // A screen of 0 x 0 is written by some tools: the frame is the picture then.
  unsigned w = out->source_width, h = out->source_height;
  if (w == 0 || h == 0) {
    w = unsigned(frame.Left + frame.Width);
    h = unsigned(frame.Top + frame.Height);
    out->source_width = w, out->source_height = h;
  }
  const std::uint64_t estimate = std::uint64_t(w) * h * 6 + std::uint64_t(frame.Width) + kSlack;
  if (OverBudget(out, estimate, options)) return false;
  if (!AllocateImage(&out->image, w, h, out)) return false;
  std::uint8_t *canvas = out->image.rgb.data();
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    canvas[i * 3] = options.background.r, canvas[i * 3 + 1] = options.background.g,
               canvas[i * 3 + 2] = options.background.b;
  }
  std::vector<GifPixelType> line(std::size_t(frame.Width));
  // Interlaced rows arrive in four passes.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int row = frame.Interlace ? kStart[pass] : 0; row < frame.Height; row += frame.Interlace ? kStep[pass] : 1) {
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) {
        // A cut-short last frame is common in the wild: what arrived is shown, as browsers do.
        if (row == 0 && pass == 0) {
          out->reason = "GIF damaged: " + GifReason(gif->Error);
          out->image = Image{};
          return false;
        }
        return true;
      }
      const long y = long(frame.Top) + row;
      if (y < 0 || y >= long(h)) continue;
      for (int x = 0; x < frame.Width; ++x) {
        const long cx = long(frame.Left) + x;
        if (cx < 0 || cx >= long(w) || line[std::size_t(x)] == transparent || line[std::size_t(x)] >= map->ColorCount)
          continue;
        const GifColorType &colour = map->Colors[line[std::size_t(x)]];
        std::uint8_t *p = canvas + (std::size_t(y) * w + std::size_t(cx)) * 3;
        p[0] = colour.Red, p[1] = colour.Green, p[2] = colour.Blue;
      }
    }
  }
  return true;
}

// ---- WebP (libwebp, scaled while decoding; an animation gives its first frame)

bool DecodeWebP(const std::uint8_t *data, std::size_t size, const DecodeOptions &options, Decoded *out) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    out->reason = "WebP decoder unavailable";
    return false;
  }
  if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) {
    out->reason = "WebP header unreadable";
    return false;
  }
  const unsigned w = unsigned(config.input.width), h = unsigned(config.input.height);
  out->source_width = w, out->source_height = h;
  std::vector<std::uint8_t> rgba;
  if (config.input.has_animation) {
    // The animation decoder keeps a canvas and the frame before it.
    if (OverBudget(out, std::uint64_t(w) * h * (4 + 4 + 6) + kSlack, options)) return false;
    WebPAnimDecoderOptions anim_options;
    WebPAnimDecoderOptionsInit(&anim_options);
    anim_options.color_mode = MODE_RGBA;
    anim_options.use_threads = 0;
    const WebPData webp{data, size};
    WebPAnimDecoder *decoder = WebPAnimDecoderNew(&webp, &anim_options);
    std::uint8_t *frame = nullptr;
    int timestamp = 0;
    if (decoder == nullptr || !WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) {
      WebPAnimDecoderDelete(decoder);
      out->reason = "WebP animation damaged";
      return false;
    }
    const bool ok = AllocateImage(&out->image, w, h, out);
    if (ok) Composite(frame, std::size_t(w) * h, options.background, out->image.rgb.data());
    WebPAnimDecoderDelete(decoder);
    return ok;
  }
  unsigned need_w = 0, need_h = 0;
  NeededStored(options, out->orientation, &need_w, &need_h);
  unsigned ow = w, oh = h;
  if (need_w != 0 && need_h != 0 && (w > need_w || h > need_h)) {
    // The scaler keeps the aspect when told the size at which both sides are still enough.
    const double scale = std::max(double(need_w) / w, double(need_h) / h);
    if (scale < 1) {
      ow = std::max(1u, unsigned(w * scale + 0.999));
      oh = std::max(1u, unsigned(h * scale + 0.999));
      config.options.use_scaling = 1;
      config.options.scaled_width = int(ow);
      config.options.scaled_height = int(oh);
    }
  }
  // The RGBA output and the RGB one, and a lossless picture's full-size ARGB planes.
  const std::uint64_t estimate = std::uint64_t(ow) * oh * (4 + 6) +
                                 std::uint64_t(w) * h * (config.input.format == 2 ? 8 : 0) + kSlack;
  if (OverBudget(out, estimate, options)) return false;
  config.output.colorspace = MODE_RGBA;
  try {
    rgba.resize(std::size_t(ow) * oh * 4);
  } catch (const std::bad_alloc &) {
    out->reason = "out of memory for " + Size(ow, oh) + " pixels";
    return false;
  }
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = rgba.data();
  config.output.u.RGBA.stride = int(ow * 4);
  config.output.u.RGBA.size = rgba.size();
  const VP8StatusCode status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    out->reason = "WebP damaged (libwebp status " + std::to_string(int(status)) + ")";
    return false;
  }
  if (!AllocateImage(&out->image, ow, oh, out)) return false;
  Composite(rgba.data(), std::size_t(ow) * oh, options.background, out->image.rgb.data());
  return true;
}

#endif  // ZOLTPIC_SYSTEM_DECODERS

}  // namespace

Decoded Decode(const std::uint8_t *data, std::size_t size, const DecodeOptions &options) {
  Decoded out;
  const Header header = ReadHeader(data, size);
  out.format = header.format;
  out.orientation = header.orientation;
  out.source_width = header.width;
  out.source_height = header.height;
  // What stb_image holds for a picture of this many pixels: its output, the format's working
  // copies (JPEG components and coefficients, PNG's inflated rows, GIF's three canvases), the
  // RGB copy and the upright one.
  const std::uint64_t pixels = std::uint64_t(header.width) * header.height;
  bool ok = false;
  switch (header.format) {
    case Format::Unknown: out.reason = size == 0 ? "empty" : "not a picture"; return out;
    case Format::Bmp: ok = DecodeStb(data, size, options, pixels * (4 + 4 + 6) + kSlack, &out); break;
#if ZOLTPIC_SYSTEM_DECODERS
    case Format::Jpeg: ok = DecodeJpeg(data, size, options, &out); break;
    case Format::Png: ok = DecodePng(data, size, options, &out); break;
    case Format::Gif: ok = DecodeGif(data, size, options, &out); break;
    case Format::WebP: ok = DecodeWebP(data, size, options, &out); break;
#else
    case Format::Jpeg: ok = DecodeStb(data, size, options, pixels * (4 + 4 + 8 + 6) + kSlack, &out); break;
    case Format::Png: ok = DecodeStb(data, size, options, pixels * (8 + 4 + 6) + size + kSlack, &out); break;
    case Format::Gif: ok = DecodeStb(data, size, options, pixels * (4 + 4 + 2 + 6) + kSlack, &out); break;
    case Format::WebP: out.reason = "WebP is not decoded by this build of zolt"; return out;
#endif
  }
  if (!ok) {
    out.image = Image{};
    return out;
  }
  // A decoder may accept a header that declares no pixels at all; nothing can be drawn or
  // resampled from that (a resampler divides by the size).
  if (out.image.width == 0 || out.image.height == 0) {
    out.image = Image{};
    out.reason = "the picture has no pixels";
    return out;
  }
  if (options.upright && out.orientation != 1) {
    try {
      out.image = Orient(out.image, out.orientation);
    } catch (const std::bad_alloc &) {
      out.image = Image{};
      out.reason = "out of memory turning the picture upright";
      return out;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace zoltpic
