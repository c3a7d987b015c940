// A contact sheet: the device's pictures as thumbnails on one PNG, each under its number, so
// that a person can tell which file is which at a glance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zoltcli {

struct Context;

struct SheetPicture {
  std::uint16_t number;
  const std::vector<std::uint8_t> *data;
};

// Draws the files of `files` that are pictures (by their first bytes) and writes the sheet to
// `path`; returns how many were decoded and drawn. Pictures that cannot be decoded (a kind
// this build does not decode, a damaged file, one too large to decode safely) keep a marked
// tile, so the numbering on the sheet has no holes.
unsigned WriteContactSheet(const std::vector<SheetPicture> &files, const std::string &path);
// The same sheet as the bytes of a PNG, for a caller that writes it where it chooses.
std::vector<std::uint8_t> ContactSheetPng(const std::vector<SheetPicture> &files, unsigned *drawn);

// `ls --preview [PATH]`: the contact sheet of every file on the device, to PATH, or without one
// shown on the terminal when it shows pictures.
void Preview(Context &context, const std::string &path);
// Throws unless Preview can show or write the sheet there: checked before the listing.
void CheckPreviewTarget(const std::string &path);

}  // namespace zoltcli
