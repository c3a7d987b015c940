// A contact sheet: the device's pictures as thumbnails on one PNG, each under its number (and
// its name, where the catalogue knows it), so that a person can tell which file is which at a
// glance. A tile that cannot be drawn is crossed, and the legend below the tiles says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

namespace zoltpic {

struct SheetFile {
  unsigned number = 0;
  const std::uint8_t *data = nullptr;
  std::size_t size = 0;
  std::string name;  // shown under the number; may be empty
};

struct Sheet {
  std::vector<std::uint8_t> png;    // empty when there were no pictures
  unsigned tiles = 0;               // pictures given a tile (at most kMostTiles)
  unsigned drawn = 0;               // of them, decoded and drawn
  unsigned pictures = 0;            // pictures among the files, tiled or not
  std::vector<std::string> legend;  // "7: JPEG damaged: ...", one for each crossed tile
};

// Past this many pictures a sheet would be a poster; it shows the first ones.
constexpr unsigned kMostTiles = 512;

// Files that are not pictures get no tile. Throws std::runtime_error when the PNG cannot be made.
Sheet ContactSheet(const std::vector<SheetFile> &files, std::uint64_t budget = kDefaultBudget);

// A picture decoded and shrunk into a box of box_width x box_height, upright, its shape kept
// (never enlarged); false with the reason in *why when it cannot be drawn.
bool Thumbnail(const std::uint8_t *data, std::size_t size, unsigned box_width, unsigned box_height, Rgb background,
               std::uint64_t budget, Image *out, std::string *why);

// RGB pixels as PNG bytes; empty when the encoder fails.
std::vector<std::uint8_t> EncodePng(const Image &image);

// What a picture's header says about how it shows on a width x height panel: "fits the panel",
// "larger than the 800x480 panel", with "stored turned (EXIF orientation 6)" when the device,
// which reads no EXIF, would show it sideways or mirrored.
std::string PanelFit(const Header &header, unsigned panel_width, unsigned panel_height);

// Text as the sheet can draw it: printable ASCII, anything else a '?', at most `most` characters.
std::string Printable(const std::string &text, std::size_t most);

}  // namespace zoltpic
