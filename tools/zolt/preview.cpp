// Decoding is left to libjpeg-turbo and libpng: a device's files are outside input, and these
// two are the decoders that are fuzzed and patched for hostile files; a header-only decoder
// made for trusted game assets is not. Each picture's size is checked before any pixel memory
// is taken.
#include "preview.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "device.h"
#include "file_kind.h"

#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace zoltcli {
namespace {

constexpr unsigned kTileWidth = 160, kTileHeight = 120, kLabelHeight = 16, kGap = 4, kColumns = 8;
// Past this many pictures the sheet would be a poster; it shows the first ones and says so.
constexpr std::size_t kMostTiles = 512;
// The most pixels a picture may decode to (after the JPEG decoder's own scaling).
constexpr std::uint64_t kMostPixels = 40u * 1000 * 1000;

struct Picture {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

bool DecodeJpeg(const std::vector<std::uint8_t> &data, Picture *out) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return false;
  std::unique_ptr<void, int (*)(tjhandle)> owner(handle, tjDestroy);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, data.data(), static_cast<unsigned long>(data.size()), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0)
    return false;
  // The smallest of the decoder's own scalings that still covers a tile: most of the work of
  // the thumbnail is skipped, not done and thrown away.
  int count = 0;
  const tjscalingfactor *factors = tjGetScalingFactors(&count);
  tjscalingfactor chosen{1, 1};
  std::uint64_t chosen_pixels = std::uint64_t(width) * height;
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const int w = TJSCALED(width, factors[i]), h = TJSCALED(height, factors[i]);
    const std::uint64_t pixels = std::uint64_t(w) * h;
    const bool covers = w >= int(kTileWidth) || h >= int(kTileHeight) || factors[i].num >= factors[i].denom;
    if (covers && pixels < chosen_pixels && w > 0 && h > 0) {
      chosen = factors[i];
      chosen_pixels = pixels;
    }
  }
  const int w = TJSCALED(width, chosen), h = TJSCALED(height, chosen);
  if (std::uint64_t(w) * h > kMostPixels) return false;
  out->width = unsigned(w);
  out->height = unsigned(h);
  out->rgb.assign(std::size_t(w) * h * 3, 0);
  return tjDecompress2(handle, data.data(), static_cast<unsigned long>(data.size()), out->rgb.data(), w, 0, h,
                       TJPF_RGB, 0) == 0;
}

bool DecodePng(const std::vector<std::uint8_t> &data, Picture *out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
  if (image.width == 0 || image.height == 0 || std::uint64_t(image.width) * image.height > kMostPixels) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  out->width = image.width;
  out->height = image.height;
  out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
  const png_color background{48, 48, 48};
  if (!png_image_finish_read(&image, &background, out->rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

// The PNG file's bytes; empty with *error set when libpng fails.
std::vector<std::uint8_t> EncodePng(unsigned width, unsigned height, const std::vector<std::uint8_t> &rgb,
                                    std::string *error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  std::vector<std::uint8_t> png;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
    png.resize(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr)) size = 0;
    png.resize(size);
  }
  if (png.empty()) *error = image.message[0] != '\0' ? image.message : "libpng failed";
  return png;
}

bool Decode(const std::vector<std::uint8_t> &data, Picture *out) {
  const std::string kind = SniffKind(data.data(), data.size()).name;
  if (kind == "JPEG") return DecodeJpeg(data, out);
  if (kind == "PNG") return DecodePng(data, out);
  return false;
}

bool IsPicture(const std::vector<std::uint8_t> &data) { return SniffKind(data.data(), data.size()).IsPicture(); }

struct Canvas {
  unsigned width, height;
  std::vector<std::uint8_t> rgb;
  void Fill(unsigned x, unsigned y, unsigned w, unsigned h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (unsigned j = y; j < std::min(y + h, height); ++j)
      for (unsigned i = x; i < std::min(x + w, width); ++i) {
        std::uint8_t *p = &rgb[(std::size_t(j) * width + i) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
  }
};

// The picture shrunk into the tile at (x, y), its shape kept, each output pixel the average of
// the source pixels it covers.
void DrawThumbnail(Canvas &canvas, const Picture &picture, unsigned x, unsigned y) {
  const double scale = std::min({1.0, double(kTileWidth) / picture.width, double(kTileHeight) / picture.height});
  const unsigned w = std::max(1u, unsigned(picture.width * scale)), h = std::max(1u, unsigned(picture.height * scale));
  const unsigned left = x + (kTileWidth - w) / 2, top = y + (kTileHeight - h) / 2;
  for (unsigned j = 0; j < h; ++j) {
    const unsigned y0 = unsigned(std::uint64_t(j) * picture.height / h);
    const unsigned y1 = std::max(y0 + 1, unsigned(std::uint64_t(j + 1) * picture.height / h));
    for (unsigned i = 0; i < w; ++i) {
      const unsigned x0 = unsigned(std::uint64_t(i) * picture.width / w);
      const unsigned x1 = std::max(x0 + 1, unsigned(std::uint64_t(i + 1) * picture.width / w));
      std::uint64_t sum[3] = {0, 0, 0};
      for (unsigned sy = y0; sy < y1; ++sy)
        for (unsigned sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 3; ++c) sum[c] += picture.rgb[(std::size_t(sy) * picture.width + sx) * 3 + c];
      const std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
      std::uint8_t *p = &canvas.rgb[(std::size_t(top + j) * canvas.width + left + i) * 3];
      for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(sum[c] / n);
    }
  }
}

// A tile whose picture could not be decoded: a cross over it.
void DrawCross(Canvas &canvas, unsigned x, unsigned y) {
  for (unsigned i = 0; i < kTileWidth; ++i) {
    const unsigned j = unsigned(std::uint64_t(i) * (kTileHeight - 1) / (kTileWidth - 1));
    canvas.Fill(x + i, y + j, 2, 2, 160, 60, 60);
    canvas.Fill(x + i, y + kTileHeight - 1 - j, 2, 2, 160, 60, 60);
  }
}

// Digits of a 3 by 5 font, one row of three bits a line, top first.
constexpr std::uint16_t kDigits[10] = {075557, 022222, 071747, 071717, 055711, 074717, 074757, 071111, 075757, 075717};

void DrawNumber(Canvas &canvas, unsigned number, unsigned x, unsigned y) {
  const std::string text = std::to_string(number);
  constexpr unsigned kScale = 2, kAdvance = 4 * kScale;
  unsigned cx = x + (kTileWidth - unsigned(text.size()) * kAdvance) / 2;
  for (char c : text) {
    const std::uint16_t glyph = kDigits[c - '0'];
    for (unsigned row = 0; row < 5; ++row)
      for (unsigned col = 0; col < 3; ++col)
        if (glyph >> ((4 - row) * 3 + (2 - col)) & 1)
          canvas.Fill(cx + col * kScale, y + row * kScale, kScale, kScale, 230, 230, 230);
    cx += kAdvance;
  }
}

// The sheet as PNG bytes; *drawn: how many pictures were decoded and drawn.
std::vector<std::uint8_t> ContactSheet(const std::vector<SheetPicture> &files, unsigned *drawn_out) {
  std::vector<SheetPicture> pictures;
  for (const SheetPicture &file : files)
    if (IsPicture(*file.data)) pictures.push_back(file);
  if (pictures.size() > kMostTiles) {
    std::fprintf(stderr, "zolt: %zu pictures; the contact sheet shows the first %zu\n", pictures.size(), kMostTiles);
    pictures.resize(kMostTiles);
  }
  const unsigned tiles = unsigned(std::max<std::size_t>(pictures.size(), 1));
  const unsigned columns = std::min(tiles, kColumns), rows = (tiles + columns - 1) / columns;
  Canvas canvas{kGap + columns * (kTileWidth + kGap), kGap + rows * (kTileHeight + kLabelHeight + kGap), {}};
  canvas.rgb.assign(std::size_t(canvas.width) * canvas.height * 3, 24);
  unsigned drawn = 0;
  for (std::size_t t = 0; t < pictures.size(); ++t) {
    const unsigned x = kGap + unsigned(t % columns) * (kTileWidth + kGap);
    const unsigned y = kGap + unsigned(t / columns) * (kTileHeight + kLabelHeight + kGap);
    canvas.Fill(x, y, kTileWidth, kTileHeight, 48, 48, 48);
    Picture picture;
    if (Decode(*pictures[t].data, &picture)) {
      DrawThumbnail(canvas, picture, x, y);
      ++drawn;
    } else {
      DrawCross(canvas, x, y);
    }
    DrawNumber(canvas, pictures[t].number, x, y + kTileHeight + 3);
  }
  std::string error;
  std::vector<std::uint8_t> png = EncodePng(canvas.width, canvas.height, canvas.rgb, &error);
  if (png.empty()) throw Failure("cannot make the contact sheet: " + error);
  *drawn_out = drawn;
  return png;
}

// Terminals that show pictures sent with the graphics protocol kitty introduced. Inside tmux
// or screen the sequence would reach the multiplexer, not the terminal, so none is sent there.
bool TerminalShowsPictures() {
  if (isatty(STDOUT_FILENO) != 1 || std::getenv("TMUX") != nullptr || std::getenv("STY") != nullptr) return false;
  const char *term = std::getenv("TERM"), *program = std::getenv("TERM_PROGRAM");
  const std::string t = term != nullptr ? term : "", p = program != nullptr ? program : "";
  return std::getenv("KITTY_WINDOW_ID") != nullptr || t == "xterm-kitty" || t == "xterm-ghostty" || p == "WezTerm";
}

// The PNG as the graphics protocol carries it: base64 in chunks of at most 4096 bytes, each
// saying whether more follow.
void SendToTerminal(const std::vector<std::uint8_t> &png) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < png.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{png[i]} << 16 | (i + 1 < png.size() ? std::uint32_t{png[i + 1]} << 8 : 0) |
                            (i + 2 < png.size() ? png[i + 2] : 0);
    encoded += kAlphabet[n >> 18 & 63];
    encoded += kAlphabet[n >> 12 & 63];
    encoded += i + 1 < png.size() ? kAlphabet[n >> 6 & 63] : '=';
    encoded += i + 2 < png.size() ? kAlphabet[n & 63] : '=';
  }
  for (std::size_t at = 0; at < encoded.size(); at += 4096) {
    const bool more = at + 4096 < encoded.size();
    std::printf("\033_G%sm=%d;%s\033\\", at == 0 ? "a=T,f=100," : "", more ? 1 : 0, encoded.substr(at, 4096).c_str());
  }
  std::printf("\n");
}

}  // namespace

std::vector<std::uint8_t> ContactSheetPng(const std::vector<SheetPicture> &files, unsigned *drawn) {
  return ContactSheet(files, drawn);
}

unsigned WriteContactSheet(const std::vector<SheetPicture> &files, const std::string &path) {
  unsigned drawn = 0;
  const std::vector<std::uint8_t> png = ContactSheet(files, &drawn);
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw Failure("cannot write " + path + ": " + std::strerror(errno));
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size() && std::fflush(file) == 0;
  const int reason = errno;
  if (std::fclose(file) != 0 || !written) throw Failure("cannot write " + path + ": " + std::strerror(written ? errno : reason));
  return drawn;
}

void CheckPreviewTarget(const std::string &path) {
  if (path.empty() && !TerminalShowsPictures())
    throw Failure("this terminal shows no pictures (kitty's graphics protocol); --preview SHEET.png writes the "
                  "contact sheet to a file");
}

void Preview(Context &context, const std::string &path) {
  CheckPreviewTarget(path);
  Device &device = context.device;
  std::vector<std::vector<std::uint8_t>> data;
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) data.push_back(device.Read(n));
  std::vector<SheetPicture> files;
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) files.push_back({n, &data[n]});
  if (path.empty()) {
    unsigned drawn = 0;
    SendToTerminal(ContactSheet(files, &drawn));
    return;
  }
  const unsigned drawn = WriteContactSheet(files, path);
  std::fprintf(stderr, "zolt: contact sheet of %u %s written to %s\n", drawn, drawn == 1 ? "picture" : "pictures",
               path.c_str());
}

}  // namespace zoltcli
