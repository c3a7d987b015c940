/*
 * Draws a contact sheet in memory and encodes it as PNG, and offers the steps on their own.
 * ContactSheet picks out the files with a known signature, has Thumbnail decode and shrink each
 * one, then sizes a single canvas and paints tiles, labels and a legend of failures on it. Text
 * passes through Printable before DrawText turns it into filled rectangles. EncodePng uses libpng
 * or stb, depending on the build.
 */
#include "sheet.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "stb_budget.h"

#if ZOLTPIC_SYSTEM_DECODERS
#include <png.h>
#endif

namespace zoltpic {
namespace {

constexpr unsigned kTileWidth = 160, kTileHeight = 120, kGap = 4, kColumns = 8;
constexpr unsigned kLineHeight = 12;  // stb_easy_font's
constexpr Rgb kPaper{24, 24, 24}, kTile{48, 48, 48}, kInk{230, 230, 230}, kCross{160, 60, 60};

struct Canvas {
  Image image;
  // Clipped at the right and bottom edges, so a box that sticks out of the canvas is cut rather
  // than written past the buffer.
  void Fill(unsigned x, unsigned y, unsigned w, unsigned h, Rgb c) {
    for (unsigned j = y; j < std::min(y + h, image.height); ++j)
      for (unsigned i = x; i < std::min(x + w, image.width); ++i) {
        std::uint8_t *p = &image.rgb[(std::size_t(j) * image.width + i) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      }
  }
  void Paste(const Image &picture, unsigned x, unsigned y) {
    for (unsigned j = 0; j < picture.height && y + j < image.height; ++j) {
      const unsigned w = std::min(picture.width, image.width > x ? image.width - x : 0);
      std::memcpy(&image.rgb[(std::size_t(y + j) * image.width + x) * 3],
                  &picture.rgb[std::size_t(j) * picture.width * 3], std::size_t(w) * 3);
    }
  }
};

// Both diagonals come from one walk along the width: j runs from 0 at i = 0 to 119 at i = 159, and
// the second line mirrors it. The 2 x 2 dots spill one pixel over the right and bottom edges of
// the tile, which the gap and the label strip absorb.
void DrawCross(Canvas &canvas, unsigned x, unsigned y) {
  for (unsigned i = 0; i < kTileWidth; ++i) {
    const unsigned j = unsigned(std::uint64_t(i) * (kTileHeight - 1) / (kTileWidth - 1));
    canvas.Fill(x + i, y + j, 2, 2, kCross);
    canvas.Fill(x + i, y + kTileHeight - 1 - j, 2, 2, kCross);
  }
}

}  // namespace

// `most` bounds the characters written, not the bytes read: a two-byte letter uses up one place.
std::string Printable(const std::string &text, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < most; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // One '?' for a whole UTF-8 sequence, not one per byte.
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
      out += '?';
    } else {
      out += c >= 32 && c < 127 ? char(c) : '?';
    }
  }
  return out;
}

namespace {
// The font's glyphs are quads; each is filled as the rectangle it is. `text` is printable ASCII.
void DrawText(Canvas &canvas, unsigned x, unsigned y, const std::string &text, Rgb colour) {
  // Boxes with a negative corner or no area are skipped, since the casts to unsigned would turn
  // negative values into huge ones.
  for (const TextBox &box : StbTextBoxes(text))
    if (box.x >= 0 && box.y >= 0 && box.width > 0 && box.height > 0)
      canvas.Fill(x + unsigned(box.x), y + unsigned(box.y), unsigned(box.width), unsigned(box.height), colour);
}
}  // namespace

std::vector<std::uint8_t> EncodePng(const Image &image) {
  std::vector<std::uint8_t> png;
#if ZOLTPIC_SYSTEM_DECODERS
  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only reports the size needed; the second writes. Row stride 0
  // means tightly packed rows, as Image keeps them. A failed write sets the size to 0, so the
  // result comes back empty rather than half written.
  if (png_image_write_to_memory(&out, nullptr, &size, 0, image.rgb.data(), 0, nullptr)) {
    png.resize(size);
    if (!png_image_write_to_memory(&out, png.data(), &size, 0, image.rgb.data(), 0, nullptr)) size = 0;
    png.resize(size);
  }
  png_image_free(&out);
#else
  if (!StbWritePng(image.rgb.data(), image.width, image.height, &png)) png.clear();
#endif
  return png;
}

// Compares upright sizes, so an 800x480 picture with orientation 6 counts as 480x800 and is larger
// than an 800x480 panel. The note on orientation is added whatever the first part says, even when
// the size is unknown.
std::string PanelFit(const Header &header, unsigned panel_width, unsigned panel_height) {
  std::string text;
  if (header.width == 0 || header.height == 0) {
    text = "size unknown";
  } else if (panel_width == 0 || panel_height == 0) {
    text = "the device reports no panel";
  } else if (header.UprightWidth() <= panel_width && header.UprightHeight() <= panel_height) {
    text = header.UprightWidth() == panel_width && header.UprightHeight() == panel_height ? "fills the panel"
                                                                                          : "fits the panel";
  } else {
    text = "larger than the " + std::to_string(panel_width) + "x" + std::to_string(panel_height) + " panel";
  }
  if (header.orientation != 1) text += ", stored turned (EXIF orientation " + std::to_string(header.orientation) + ")";
  return text;
}

bool Thumbnail(const std::uint8_t *data, std::size_t size, unsigned box_width, unsigned box_height, Rgb background,
               std::uint64_t budget, Image *out, std::string *why) {
  // A zero side would ask the decoder for full size and make the scale below zero.
  box_width = std::max(1u, box_width), box_height = std::max(1u, box_height);
  DecodeOptions options;
  options.budget = budget;
  options.min_width = box_width;
  options.min_height = box_height;
  options.background = background;
  const Decoded picture = Decode(data, size, options);
  if (!picture.ok) {
    *why = picture.reason;
    return false;
  }
  const Image &image = picture.image;
  // The tighter side decides: 1000x500 in a 160x120 box gives min(1, 0.16, 0.24) = 0.16, so
  // 160x80. Very thin pictures would round to nothing, hence the floor of one pixel: 4000x10
  // scales to 160x0.4, which becomes 160x1.
  const double scale = std::min({1.0, double(box_width) / image.width, double(box_height) / image.height});
  const unsigned w = std::max(1u, unsigned(image.width * scale + 0.5));
  const unsigned h = std::max(1u, unsigned(image.height * scale + 0.5));
  try {
    *out = Resize(image, std::min(w, box_width), std::min(h, box_height));
  } catch (const std::bad_alloc &) {
    *why = "out of memory making its thumbnail";
    return false;
  }
  return true;
}

Sheet ContactSheet(const std::vector<SheetFile> &files, std::uint64_t budget) {
  Sheet sheet;
  std::vector<const SheetFile *> pictures;
  for (const SheetFile &file : files)
    if (SniffFormat(file.data, file.size) != Format::Unknown) pictures.push_back(&file);
  // Counted before the cut to kMostTiles, so a caller can tell that some pictures were left out.
  sheet.pictures = unsigned(pictures.size());
  if (pictures.empty()) return sheet;
  if (pictures.size() > kMostTiles) pictures.resize(kMostTiles);
  sheet.tiles = unsigned(pictures.size());
  // The legend is laid out after the tiles are decoded, so the canvas is sized at the end: the
  // tiles are kept small until then.
  std::vector<Image> thumbnails(pictures.size());
  for (std::size_t t = 0; t < pictures.size(); ++t) {
    std::string why;
    // The budget applies to each picture in turn, not to the sheet as a whole. A failure leaves
    // its thumbnail at 0 x 0, which later selects the cross, and the legend uses the file's own
    // number, not the tile's.
    if (Thumbnail(pictures[t]->data, pictures[t]->size, kTileWidth, kTileHeight, kTile, budget, &thumbnails[t], &why))
      ++sheet.drawn;
    else
      sheet.legend.push_back(std::to_string(pictures[t]->number) + ": " + why);
  }
  // Rows round up: 10 tiles make 8 columns and (10 + 7) / 8 = 2 rows. There is at least one tile
  // here, so columns is never 0.
  const unsigned tiles = sheet.tiles, columns = std::min(tiles, kColumns), rows = (tiles + columns - 1) / columns;
  // Under each tile its number, and a second line for its name when any picture has one.
  bool named = false;
  for (const SheetFile *file : pictures) named = named || !file->name.empty();
  const unsigned kLabelHeight = named ? 4 + 2 * kLineHeight : 4 + kLineHeight;
  // One line more than the failures, for the heading.
  const unsigned legend_lines = sheet.legend.empty() ? 0 : unsigned(sheet.legend.size()) + 1;
  Canvas canvas;
  canvas.image.width = kGap + columns * (kTileWidth + kGap);
  canvas.image.height = kGap + rows * (kTileHeight + kLabelHeight + kGap) + legend_lines * kLineHeight +
                        (legend_lines ? kGap : 0);
  // One byte value fills all three channels, which works only while kPaper is a grey.
  canvas.image.rgb.assign(std::size_t(canvas.image.width) * canvas.image.height * 3, kPaper.r);
  // Characters per line of the legend at the font's widest advance (6 pixels).
  const std::size_t legend_chars = (canvas.image.width - 2 * kGap) / 6;
  for (unsigned t = 0; t < tiles; ++t) {
    const unsigned x = kGap + (t % columns) * (kTileWidth + kGap);
    const unsigned y = kGap + (t / columns) * (kTileHeight + kLabelHeight + kGap);
    canvas.Fill(x, y, kTileWidth, kTileHeight, kTile);
    const Image &thumbnail = thumbnails[t];
    if (thumbnail.width != 0) {
      // Thumbnail never exceeds the tile, so these unsigned differences cannot wrap; a
      // 90-pixel-wide picture starts 35 pixels in.
      canvas.Paste(thumbnail, x + (kTileWidth - thumbnail.width) / 2, y + (kTileHeight - thumbnail.height) / 2);
    } else {
      DrawCross(canvas, x, y);
    }
    DrawText(canvas, x + 2, y + kTileHeight + 2, std::to_string(pictures[t]->number), kInk);
    // 160 / 6 leaves 26 characters, which keeps a name within its own tile.
    if (!pictures[t]->name.empty())
      DrawText(canvas, x + 2, y + kTileHeight + 2 + kLineHeight, Printable(pictures[t]->name, kTileWidth / 6), kInk);
  }
  if (legend_lines != 0) {
    unsigned y = kGap + rows * (kTileHeight + kLabelHeight + kGap);
    DrawText(canvas, kGap, y, "Not drawn:", kCross);
    for (const std::string &line : sheet.legend)
      DrawText(canvas, kGap, y += kLineHeight, Printable(line, legend_chars), kInk);
  }
  sheet.png = EncodePng(canvas.image);
  // An empty PNG already means that there were no pictures, so an encoder failure has to be
  // reported differently.
  if (sheet.png.empty()) throw std::runtime_error("the PNG encoder failed");
  return sheet;
}

}  // namespace zoltpic
