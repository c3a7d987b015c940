// What zolt needs from the machine it runs on, beside the fifteen exports: where the device is,
// how the library's trace lines reach the tool, and a few console facts.
//
// Two implementations: platform_emu.cpp (the emulated host, where the device is an image file)
// and platform_win.cpp (Windows and the real device). The rest of the tool is the same code on
// both and talks to the device only through zoltapi.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zoltcli {

// The device's flash layout, when the platform can tell it without asking the library (the
// emulated device's image records it; the real device reports it only to the library).
struct FlashLayout {
  std::uint32_t unit_bytes = 0;
  std::uint16_t unit_count = 0;
  std::uint16_t cluster_size = 0;
  std::uint16_t cluster_count = 0;
  std::uint16_t file_table_size = 0;
  std::uint16_t table_cluster = 0;
  std::uint16_t first_data_cluster = 0;
};

namespace platform {

// True when this build can run on an emulated device image (and must be given one).
bool UsesImage();

// Puts the device where the library looks for it. On the emulated host: opens the image and
// attaches it as the first physical drive; false with a message when the image is missing,
// damaged or of the wrong size. On Windows: nothing to do, the device is on the bus or not.
bool AttachDevice(const std::string &image, std::string *error);

// A name for the device in messages ("image ./zolt-device.img", "the USB display device").
std::string DeviceName();

// Before an editing command: can the device keep what the commit writes? On the emulated host
// the image file must be writable; a real device always is as far as the tool can know.
bool CanWrite(std::string *error);

// After a commit: did the device keep it? The emulated device writes its flash through to the
// image file and notes when that failed.
bool KeptWrites(std::string *error);

// What the platform knows of the layout by itself; nothing on Windows.
std::optional<FlashLayout> KnownLayout();

// Starts delivering each trace line the library sends to its viewer window, text only, to
// `sink`. Called once, before the first export that traces. False when no window could be made
// (Windows without a desktop): the tool then works without the lines.
bool ReceiveTrace(std::function<void(const std::string &line)> sink);

bool StderrIsTerminal();
// Standard output carries file bytes unchanged (no newline translation).
void BinaryStdout();

}  // namespace platform
}  // namespace zoltcli
