// The sheet itself is the picture library's (tools/zolt/picture): its decoders check each
// picture's memory from its header before they decode, in both builds of zolt.
#include "preview.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "device.h"
#include "pictures.h"
#include "sheet.h"
#include "std_streams.h"

namespace zoltcli {
namespace {

std::vector<zoltpic::SheetFile> SheetFiles(const std::vector<SheetPicture> &files) {
  std::vector<zoltpic::SheetFile> out;
  // Hands over pointers into the callers' vectors, so those must stay alive and unchanged until
  // the sheet is drawn.
  for (const SheetPicture &file : files) out.push_back({file.number, file.data->data(), file.data->size(), file.name});
  return out;
}

zoltpic::Sheet Draw(const std::vector<SheetPicture> &files) {
  // Whatever standard exception the drawing raises leaves as a Failure, with the task named before
  // the reason.
  try {
    zoltpic::Sheet sheet = zoltpic::ContactSheet(SheetFiles(files));
    if (sheet.pictures > sheet.tiles)
      std::fprintf(stderr, "zolt: %u pictures; the contact sheet shows the first %u\n", sheet.pictures, sheet.tiles);
    return sheet;
  } catch (const std::exception &error) {
    throw Failure(std::string("cannot make the contact sheet: ") + error.what());
  }
}

// Terminals that show pictures sent with the graphics protocol kitty introduced. Inside tmux
// or screen the sequence would reach the multiplexer, not the terminal, so none is sent there.
bool TerminalShowsPictures() {
  if (!StdoutIsTerminal() || std::getenv("TMUX") != nullptr || std::getenv("STY") != nullptr) return false;
  const char *term = std::getenv("TERM"), *program = std::getenv("TERM_PROGRAM");
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const std::string t = term != nullptr ? term : "", p = program != nullptr ? program : "";
  return std::getenv("KITTY_WINDOW_ID") != nullptr || t == "xterm-kitty" || t == "xterm-ghostty" || p == "WezTerm";
}

// The PNG as the graphics protocol carries it: base64 in chunks of at most 4096 bytes, each
// saying whether more follow.
void SendToTerminal(const std::vector<std::uint8_t> &png) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Three bytes become four characters of six bits each; missing bytes at the end count as zero
  // and their characters become '='. A single last byte 0x4D gives n = 0x4D0000, indexes 19 and
  // 16, and so "TQ==".
  for (std::size_t i = 0; i < png.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{png[i]} << 16 | (i + 1 < png.size() ? std::uint32_t{png[i + 1]} << 8 : 0) |
                            (i + 2 < png.size() ? png[i + 2] : 0);
    encoded += kAlphabet[n >> 18 & 63];
    encoded += kAlphabet[n >> 12 & 63];
    encoded += i + 1 < png.size() ? kAlphabet[n >> 6 & 63] : '=';
    encoded += i + 2 < png.size() ? kAlphabet[n & 63] : '=';
  }
  for (std::size_t at = 0; at < encoded.size(); at += 4096) {
    // Strictly less, so exactly 4096 characters go as one final chunk. 5000 characters go as 4096
    // with m=1, then 904 with m=0. As 4096 is a multiple of four, no base64 group is split between
    // chunks.
    const bool more = at + 4096 < encoded.size();
    // The keys that say what to do (a=T, transmit and display) and what is sent (f=100, PNG)
    // belong to the first chunk; later ones carry only m.
    std::printf("\033_G%sm=%d;%s\033\\", at == 0 ? "a=T,f=100," : "", more ? 1 : 0, encoded.substr(at, 4096).c_str());
  }
  std::printf("\n");
}

}  // namespace

std::vector<std::uint8_t> ThumbnailPng(const std::vector<std::uint8_t> &data, unsigned width, unsigned height,
                                       std::string *why) {
  zoltpic::Image thumbnail;
  // The page shows it on white, as fitting flattens a transparent picture.
  if (!zoltpic::Thumbnail(data.data(), data.size(), width, height, {255, 255, 255}, zoltpic::kDefaultBudget, &thumbnail,
                          why))
    return {};
  std::vector<std::uint8_t> png = zoltpic::EncodePng(thumbnail);
  // Thumbnail gives its own reason through `why`, but the encoder reports failure just by an empty
  // result, so the reason is supplied here.
  if (png.empty()) *why = "the PNG encoder failed";
  return png;
}

std::vector<std::uint8_t> ContactSheetPng(const std::vector<SheetPicture> &files, SheetWritten *written) {
  // The count passed on is `tiles`, the pictures that got a place, not `pictures`, which can be
  // larger. Draw has already told the user about the difference.
  zoltpic::Sheet sheet = Draw(files);
  *written = SheetWritten{sheet.tiles, sheet.drawn};
  return std::move(sheet.png);
}

SheetWritten WriteContactSheet(const std::vector<SheetPicture> &files, const std::string &path) {
  const zoltpic::Sheet sheet = Draw(files);
  SheetWritten written{sheet.tiles, sheet.drawn};
  // Returns before the file is opened: "wb" would empty an existing file at `path` although there
  // is nothing to put in it.
  if (sheet.png.empty()) return written;
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw Failure("cannot write " + path + ": " + std::strerror(errno));
  // Flushed here because fwrite may leave bytes in the buffer, and a full disk would then show
  // only later.
  const bool ok = std::fwrite(sheet.png.data(), 1, sheet.png.size(), file) == sheet.png.size() &&
                  std::fflush(file) == 0;
  // Saved at once, since fclose may change errno. If the write went well and the closing fails,
  // the message uses the errno of fclose instead.
  const int reason = errno;
  // fclose stands first in the condition so that the file is closed after a failed write too.
  if (std::fclose(file) != 0 || !ok) throw Failure("cannot write " + path + ": " + std::strerror(ok ? errno : reason));
  return written;
}

std::string SheetReport(const SheetWritten &written, const std::string &path) {
  if (written.pictures == 0) return "no pictures on the device; no contact sheet written";
  std::string text = "contact sheet of " + std::to_string(written.pictures) +
                     (written.pictures == 1 ? " picture" : " pictures");
  // With 5 tiles of which 3 are drawn, the text is "contact sheet of 5 pictures (2 not drawn; its
  // legend says why) written to sheet.png".
  if (written.drawn < written.pictures)
    text += " (" + std::to_string(written.pictures - written.drawn) + " not drawn; its legend says why)";
  return text + " written to " + path;
}

void CheckPreviewTarget(const std::string &path) {
  // Any path passes; whether it can be written shows when WriteContactSheet opens it.
  if (path.empty() && !TerminalShowsPictures())
    throw Failure(
        "this terminal shows no pictures (kitty's graphics protocol); --preview SHEET.png writes the "
        "contact sheet to a file");
}

void Preview(Context &context, const std::string &path) {
  // Checked again before every file is read from the device, so a terminal without pictures costs
  // no transfer.
  CheckPreviewTarget(path);
  Device &device = context.device;
  std::vector<std::vector<std::uint8_t>> data;
  // All files are read before the next loop takes addresses into `data`: a growing vector moves
  // its elements, and pointers taken along the way would dangle.
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) data.push_back(device.Read(n));
  Names names(context.output.verbose);
  std::vector<SheetPicture> files;
  // A file without a remembered name gets an empty one and keeps its number.
  for (std::uint16_t n = 0; n < device.FileCount(); ++n) files.push_back({n, &data[n], names.Of(data[n]).value_or("")});
  if (path.empty()) {
    const zoltpic::Sheet sheet = Draw(files);
    if (sheet.png.empty()) {
      // Messages go to standard error, as standard output carries the picture.
      std::fprintf(stderr, "zolt: no pictures on the device; no contact sheet to show\n");
      return;
    }
    SendToTerminal(sheet.png);
    return;
  }
  std::fprintf(stderr, "zolt: %s\n", SheetReport(WriteContactSheet(files, path), path).c_str());
}

}  // namespace zoltcli
