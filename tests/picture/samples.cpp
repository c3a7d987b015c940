/*
 * Builds small test pictures in memory and encodes them with libjpeg, libpng, giflib and libwebp,
 * or byte by byte for BMP. Quadrants and Noise produce RGBA Pixels, the encoders turn those into
 * the Bytes of a complete file, and WriteFile can put the result on disk. Jpeg also calls Exif
 * when an orientation or a date is asked for. Library failures that are checked surface as
 * std::runtime_error, while WriteFile reports through its return value.
 */
#include "samples.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace samples {

Pixels Quadrants(unsigned width, unsigned height, Colour tl, Colour tr, Colour bl, Colour br, std::uint8_t alpha) {
  Pixels p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      // Halves round down, so an odd size gives the extra column or row to the right or bottom:
      // width 5 puts columns 0-1 left and 2-4 right.
      const Colour &c = y < height / 2 ? (x < width / 2 ? tl : tr) : (x < width / 2 ? bl : br);
      std::uint8_t *q = &p.rgba[(std::size_t(y) * width + x) * 4];
      q[0] = c[0], q[1] = c[1], q[2] = c[2], q[3] = alpha;
    }
  return p;
}

// The same size and seed give the same bytes, because the unsigned arithmetic simply wraps at 32
// bits.
Pixels Noise(unsigned width, unsigned height, unsigned seed) {
  Pixels p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < p.rgba.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte of the state, since the low bits of such a generator repeat after short
    // periods. Each fourth byte is alpha and stays opaque.
    p.rgba[i] = (i % 4 == 3) ? 255 : std::uint8_t(state >> 24);
  }
  return p;
}

// The TIFF part is built in t first, so offsets count from its byte order mark and not from the
// "Exif" prefix, which is put in front at the end.
Bytes Exif(int orientation, const std::optional<std::string> &taken, bool little) {
  Bytes t;
  const auto u16 = [&](std::uint32_t v) {
    if (little)
      t.push_back(std::uint8_t(v)), t.push_back(std::uint8_t(v >> 8));
    else
      t.push_back(std::uint8_t(v >> 8)), t.push_back(std::uint8_t(v));
  };
  const auto u32 = [&](std::uint32_t v) {
    if (little)
      u16(v & 0xFFFF), u16(v >> 16);
    else
      u16(v >> 16), u16(v & 0xFFFF);
  };
  const char *order = little ? "II" : "MM";
  t.insert(t.end(), order, order + 2);
  u16(42);
  u32(8);  // IFD0 right after the header
  const bool dated = taken.has_value();
  u16(dated ? 2 : 1);
  // Orientation is a single 16-bit value (type 3). It sits in the first half of the four-byte
  // value field in either byte order, hence the zero u16 after it.
  u16(0x0112), u16(3), u32(1), u16(std::uint32_t(orientation)), u16(0);
  // Header 8, entry count 2, two entries of 12 and the next-IFD offset 4 put the Exif IFD at 38.
  // This holds only when dated, the one case that uses it.
  const std::uint32_t exif_ifd = 8 + 2 + 12 * 2 + 4;
  // Entries must be in ascending tag order, so this pointer follows 0x0112.
  if (dated) u16(0x8769), u16(4), u32(1), u32(exif_ifd);
  u32(0);  // no IFD1
  if (dated) {
    // The text follows the one-entry Exif IFD: 38 + 2 + 12 + 4 = 56. It is too long for the value
    // field, so the entry holds this offset.
    const std::uint32_t text_at = exif_ifd + 2 + 12 + 4;
    u16(1);
    u16(0x9003), u16(2), u32(20), u32(text_at);
    u32(0);
    std::string text = *taken;
    // Padding or cutting to 19 characters, plus the zero byte below, keeps the length equal to the
    // declared count of 20.
    text.resize(19, ' ');
    t.insert(t.end(), text.begin(), text.end());
    t.push_back(0);
  }
  Bytes out = {'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

namespace {
// manager must stay the first member: libjpeg hands back only a pointer to it, and Fail casts that
// to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
// libjpeg's default error_exit ends the process, and the handler must not return, so this jumps
// back to the setjmp in Jpeg.
[[noreturn]] void Fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }
}  // namespace

Bytes Jpeg(const Pixels &pixels, const JpegOptions &options) {
  jpeg_compress_struct cinfo;
  JpegError error;
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> row;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = Fail;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    throw std::runtime_error("libjpeg failed to write a sample");
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer libjpeg allocates the output itself with malloc and grows it as needed, so
  // Jpeg copies it and then calls free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = pixels.width;
  cinfo.image_height = pixels.height;
  cinfo.input_components = options.cmyk ? 4 : options.grey ? 1 : 3;
  cinfo.in_color_space = options.cmyk ? JCS_CMYK : options.grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; the calls below then override
  // them. The progressive scan script depends on the final colour space and so comes last.
  jpeg_set_defaults(&cinfo);
  if (options.cmyk) jpeg_set_colorspace(&cinfo, JCS_YCCK);  // Adobe's marker, transform 2
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  if (options.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // Markers have to go between jpeg_start_compress and the first scanline. A date without an
  // orientation is written with orientation 1, upright.
  if (options.orientation >= 1 || options.taken) {
    const Bytes exif = Exif(options.orientation >= 1 ? options.orientation : 1, options.taken);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
  }
  // Four bytes a pixel fits the widest layout, CMYK; grey and RGB use only the front of the row.
  row.resize(std::size_t(pixels.width) * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t *in = &pixels.rgba[std::size_t(cinfo.next_scanline) * pixels.width * 4];
    for (unsigned x = 0; x < pixels.width; ++x) {
      const std::uint8_t *p = in + x * 4;
      if (options.cmyk) {
        // Inverted CMYK (255: no ink) with K taken out, as Photoshop stores it.
        const std::uint8_t k = std::max({p[0], p[1], p[2]});
        // Scales each channel by the brightest one, rounding to nearest. For 220, 30, 30, k is 220
        // and the row gets 255, 35, 35, 220; 35 * 220 / 255 gives 30 again. Black has k 0 and
        // would divide by zero, so it takes 255.
        for (int c = 0; c < 3; ++c) row[x * 4 + c] = k == 0 ? 255 : std::uint8_t((p[c] * 255 + k / 2) / k);
        row[x * 4 + 3] = k;
      } else if (options.grey) {
        row[x] = std::uint8_t((p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000);
      } else {
        row[x * 3] = p[0], row[x * 3 + 1] = p[1], row[x * 3 + 2] = p[2];
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Bytes Png(const Pixels &pixels, bool alpha) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels.width;
  image.height = pixels.height;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb;
  const void *data = pixels.rgba.data();
  if (!alpha) {
    // Alpha is dropped, not blended: a transparent pixel keeps its stored colour.
    for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) rgb.insert(rgb.end(), &pixels.rgba[i], &pixels.rgba[i] + 3);
    data = rgb.data();
  }
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size needed; the second call writes. A row
  // stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, data, 0, nullptr)) throw std::runtime_error(image.message);
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, data, 0, nullptr))
    throw std::runtime_error(image.message);
  out.resize(size);
  return out;
}

namespace {
// Appends to the Bytes passed to EGifOpen as user data. giflib takes a count other than the one
// requested as a write failure.
int GifWrite(GifFileType *gif, const GifByteType *data, int length) {
  auto *out = static_cast<Bytes *>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}
}  // namespace

Bytes Gif(const std::vector<Pixels> &frames, bool interlaced) {
  Bytes out;
  int error = 0;
  GifFileType *gif = EGifOpen(&out, GifWrite, &error);
  if (gif == nullptr) throw std::runtime_error("giflib cannot write");
  // Transparency and delays need the 89a version, which must be chosen before the screen
  // descriptor writes the header.
  EGifSetGifVersion(gif, true);
  const unsigned w = frames[0].width, h = frames[0].height;
  // A palette of the colours used (at most 255), entry 255 transparent.
  std::vector<GifColorType> palette;
  // All frames are indexed before anything is written, because they share one global palette that
  // goes out ahead of the first image.
  std::vector<std::vector<GifByteType>> indices;
  for (const Pixels &frame : frames) {
    std::vector<GifByteType> index(std::size_t(w) * h);
    for (std::size_t i = 0; i < index.size(); ++i) {
      const std::uint8_t *p = &frame.rgba[i * 4];
      // GIF has no partial alpha: below 128 a pixel becomes entry 255 whatever its colour, and
      // from 128 up it is opaque.
      if (p[3] < 128) {
        index[i] = 255;
        continue;
      }
      std::size_t k = 0;
      while (k < palette.size() && !(palette[k].Red == p[0] && palette[k].Green == p[1] && palette[k].Blue == p[2]))
        ++k;
      if (k == palette.size()) {
        if (k >= 255) throw std::runtime_error("too many colours for a GIF sample");
        palette.push_back({p[0], p[1], p[2]});
      }
      index[i] = GifByteType(k);
    }
    indices.push_back(std::move(index));
  }
  // GifMakeMapObject needs a power of two as its count and reads that many entries, so unused ones
  // are filled with black.
  palette.resize(256, GifColorType{0, 0, 0});
  ColorMapObject *map = GifMakeMapObject(256, palette.data());
  EGifPutScreenDesc(gif, int(w), int(h), 8, 0, map);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_BACKGROUND;
    control.DelayTime = 10;
    control.TransparentColor = 255;
    GifByteType block[4];
    EGifGCBToExtension(&control, block);
    // A graphics control block applies to the image after it, so each frame writes its own before
    // its descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block);
    EGifPutImageDesc(gif, 0, 0, int(w), int(h), interlaced, nullptr);
    if (!interlaced) {
      for (unsigned y = 0; y < h; ++y) EGifPutLine(gif, &indices[f][std::size_t(y) * w], int(w));
    } else {
      // giflib stores lines in the order given, so the interlaced order is made here: eight rows
      // go out as 0, 4, 2, 6, 1, 3, 5, 7.
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (unsigned y = unsigned(start[pass]); y < h; y += unsigned(step[pass]))
          EGifPutLine(gif, &indices[f][std::size_t(y) * w], int(w));
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

Bytes Bmp(const Pixels &pixels) {
  // BMP rows are padded to a multiple of four bytes: width 5 needs 15 and takes 16. The padding
  // stays zero from the initial fill.
  const unsigned stride = (pixels.width * 3 + 3) & ~3u;
  const std::uint32_t data_size = stride * pixels.height, file_size = 54 + data_size;
  Bytes out(file_size, 0);
  const auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  le32(2, file_size);
  le32(10, 54);
  le32(14, 40);
  le32(18, pixels.width);
  le32(22, pixels.height);  // bottom up
  out[26] = 1, out[28] = 24;
  le32(34, data_size);
  for (unsigned y = 0; y < pixels.height; ++y)
    for (unsigned x = 0; x < pixels.width; ++x) {
      // Output row 0 is the last picture row, matching the positive height in the header; pixels
      // are stored blue, green, red.
      const std::uint8_t *p = &pixels.rgba[(std::size_t(pixels.height - 1 - y) * pixels.width + x) * 4];
      std::uint8_t *q = &out[54 + std::size_t(y) * stride + x * 3];
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
    }
  return out;
}

Bytes WebP(const Pixels &pixels, bool lossless) {
  std::uint8_t *output = nullptr;
  const int stride = int(pixels.width * 4);
  const std::size_t size = lossless ? WebPEncodeLosslessRGBA(pixels.rgba.data(), int(pixels.width), int(pixels.height),
                                                             stride, &output)
                                    : WebPEncodeRGBA(pixels.rgba.data(), int(pixels.width), int(pixels.height), stride,
                                                     90, &output);
  if (size == 0) throw std::runtime_error("libwebp cannot write");
  // The encoder's buffer belongs to libwebp, so it is copied and released with WebPFree.
  Bytes out(output, output + size);
  WebPFree(output);
  return out;
}

bool WriteFile(const std::string &path, const Bytes &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; its result also
  // catches errors when buffered data is flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace samples
