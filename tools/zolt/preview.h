// A contact sheet: the device's pictures as thumbnails on one PNG, each under its number and
// the name it was added under, so that a person can tell which file is which at a glance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zoltcli {

struct Context;

struct SheetPicture {
  std::uint16_t number;
  const std::vector<std::uint8_t> *data;
  std::string name;  // from the catalogue; may be empty
};

struct SheetWritten {
  unsigned pictures = 0, drawn = 0;  // tiles, and of them those drawn (the rest crossed)
};

// Draws the files of `files` that are pictures and writes the sheet to `path`. A picture that
// cannot be decoded (damaged, or too large to decode safely) keeps a crossed tile, and the
// sheet's legend says why, so the numbering has no holes. No pictures: no sheet, nothing
// written (pictures == 0).
SheetWritten WriteContactSheet(const std::vector<SheetPicture> &files, const std::string &path);

// The same sheet as the bytes of a PNG, for a caller that writes it where it chooses; empty
// when there are no pictures.
std::vector<std::uint8_t> ContactSheetPng(const std::vector<SheetPicture> &files, SheetWritten *written);

// "contact sheet of 4 pictures written to sheet.png", with how many are crossed; or that there
// was no picture to draw.
std::string SheetReport(const SheetWritten &written, const std::string &path);

// One picture shrunk into a box of width x height, its shape kept, as PNG bytes, with the same
// decoders and limits as the sheet; empty, with the reason in *why, when it cannot be drawn.
std::vector<std::uint8_t> ThumbnailPng(const std::vector<std::uint8_t> &data, unsigned width, unsigned height,
                                       std::string *why);

// `ls --preview [PATH]`: the contact sheet of every file on the device, to PATH, or without one
// shown on the terminal when it shows pictures.
void Preview(Context &context, const std::string &path);
// Throws unless Preview can show or write the sheet there: checked before the listing.
void CheckPreviewTarget(const std::string &path);

}  // namespace zoltcli
