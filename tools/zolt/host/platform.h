// What zolt needs from the machine it runs on, beside the fifteen exports: where the device is,
// how the library's trace lines reach the tool, and a few console facts.
//
// This folder is the tool's host wing: every difference between the systems zolt runs on is
// here and nowhere else. Two implementations of this seam: platform_emu.cpp (Linux: an image
// file on the emulated host, else the real device of realdevice.h) and platform_win.cpp
// (Windows and the real device). The rest of the tool is the same code on both and talks to
// the device only through zoltapi.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace zoltcli::platform {

// True when this build can run on an emulated device image (and must be given one), and can
// make one (zolt create).
bool UsesImage();

// The host's own options of the tool (Linux: --transport, the route to the real device).
void DefineHostOptions(CLI::App &app);
// Acts on them before the device is attached: may start the tool again on another route
// (same `argv`); throws Failure when they cannot go with `image`.
void ApplyHostOptions(const std::string &image, char **argv);

// What a command does with the device: only reads it, or writes it too.
enum class Access { kRead, kWrite };

// Puts the device where the library looks for it. On the emulated host: opens and locks the
// image (shared for reading, exclusive for writing; a run holding it is waited for a few
// seconds, then named), rolls back what an interrupted run left half written, and attaches it
// as the first physical drive; false with a message when the image is missing, locked,
// damaged or of the wrong size. On Windows: one zolt at a time on the machine; the device is
// on the bus or not.
bool AttachDevice(const std::string &image, Access access, std::string *error);

// "no device found", with what the user can do about it on this platform.
std::string NoDeviceMessage();

// True for a device whose commits must be read back and kept on disk until it holds them: the
// real device, which may report good status for what it did not store, and may go away.
bool GuardsCommits();
// What identifies the real device beside its geometry (its SCSI identity where the platform
// sees it; "" where it does not, and for an image).
std::string DeviceIdentity();

// A name for the device in messages ("image ./zolt-device.img", "the USB display device").
std::string DeviceName();

// Before an editing command: can the device keep what the commit writes? On the emulated host
// the image must have been attached for writing; a real device always is as far as the tool
// can know.
bool CanWrite(std::string *error);

// After a commit or a clock setting the device took: makes it last (the image is flushed and
// its journal deleted). False with the system's reason when that failed; the caller then
// abandons the writes.
bool KeepWrites(std::string *error);

// After writes that failed or could not be kept: the system's reason for the failure when the
// platform knows it ("" otherwise), with what the device held before put back when it can be
// (*restored; the emulated image is rolled back, a real device cannot be).
std::string AbandonWrites(bool *restored);

// How long a commit that failed part-way waits for the device to come back before it gives
// up; 0 where it cannot come back (an image file does not vanish).
unsigned ReconnectSeconds();
// One second passes (while a countdown is shown).
void PauseOneSecond();

// While the device is being written: Ctrl-C and requests to terminate are held until
// ReleaseInterrupts. The first one prints the notice of InterruptNotice with the count
// `*units` holds at that moment (the library's count of the units it writes); a second one
// ends the process at once. ReleaseInterrupts returns the signal that was held (0: none).
void HoldInterrupts(const volatile std::uint8_t *units);
int ReleaseInterrupts();
// Ends the process the way the held interrupt would have ended it.
[[noreturn]] void ActOnInterrupt(int signal);

// True when `path` names the file the device lives in (the attached image, by device and inode
// as cp tells a file from itself): writing a file there would replace the device.
bool IsDeviceFile(const std::string &path);

// Before `create` replaces an image: waits for a run on it to end, keeps other runs off it
// until this one ends, and finishes or drops what an interrupted run left in its journal.
// Nothing to do where there is no image.
bool HoldImage(const std::string &path, std::string *error);

// Starts delivering each trace line the library sends to its viewer window, text only, to
// `sink`. Called once, before the first export that traces. False when no window could be made
// (Windows without a desktop): the tool then works without the lines.
bool ReceiveTrace(std::function<void(const std::string &line)> sink);
// Whether the tool reads the lines from now on (it does from ReceiveTrace on). While it does not,
// its viewer is closed to the library, which then formats and sends no line; on Windows, where
// the window stays, the lines keep coming and the sink takes them as before.
void ReadTrace(bool reading);

bool StderrIsTerminal();
// Standard output carries file bytes unchanged (no newline translation).
void BinaryStdout();

// The first line a held interrupt prints, formatted without allocating (it may run in a
// signal handler): the NUL-terminated text in `out`, cut to `size`; returns its length.
std::size_t InterruptNotice(unsigned units, char *out, std::size_t size);

}  // namespace zoltcli::platform
