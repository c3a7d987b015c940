// ZOLT_EMULATED_IMAGE: how a program that knows only the library's C exports (a script through
// ctypes, a .NET program, plain C) tries itself on an emulated device. It cannot reach the
// host's C++ interface, so it names an image file in the environment, and the host attaches it
// when the library loads, as the first physical drive of its Windows XP machine: the library
// then finds it on the pass-through transport exactly as zolt's --image does.
//
// Built into libzoltemu.so and zolt only: the tests, which make their own machines, never see it.
// The same attach, and the trace, are C functions too (ZoltEmu_*), for the Python package.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "host.h"
#include "image_file.h"
#include "linux_host.h"
#include "win/seam.h"

namespace emu {
namespace {

// Attaches the image as the first physical drive of the machine, in place of whatever was
// there; false with the reason when it cannot be opened (the drive is then absent).
bool AttachImage(const char *path, std::string *error) {
  Host &host = Host::Get();
  // The device that was attached goes first, so its image is closed before this one (perhaps
  // the same file) opens.
  host.physical[0] = Drive::Absent();
  std::unique_ptr<Firmware> firmware = OpenImage(path, error);
  if (!firmware) return false;
  // A program may run for long; a log of every platform call would only grow.
  host.log_calls = false;
  // The heap's fill is a check for the library's tests; here it would only fill every image.
  host.heap_fill = false;
  host.physical[0] = Drive::Device(std::shared_ptr<Firmware>(std::move(firmware)));
  // The library then runs on this machine, not on the real one.
  seam::Use(seam::Emulated());
  return true;
}

__attribute__((constructor)) void AttachImageFromEnvironment() {
  const char *path = std::getenv("ZOLT_EMULATED_IMAGE");
  if (path == nullptr || *path == '\0') return;
  std::string error;
  if (!AttachImage(path, &error)) {
    // No call of the library can report this, and ZOLT1_Detect only finds no device: say why.
    std::fprintf(stderr, "zoltapi emulated host: ZOLT_EMULATED_IMAGE=%s: %s\n", path, error.c_str());
  }
}

// The trace lines a program collects through ZoltEmu_TraceTake: the newest ones only, so that
// a program that never takes them does not grow without end.
constexpr std::size_t kTraceKept = 4096;
std::deque<std::string> &TraceLines() {
  static std::deque<std::string> lines;
  return lines;
}

void KeepTraceLine(const std::string &line) {
  auto &lines = TraceLines();
  if (lines.size() == kTraceKept) lines.pop_front();
  lines.push_back(line);
}

}  // namespace
}  // namespace emu

// The emulated machine for programs that reach it through C only (the Python package): the
// image to attach, and the viewer window's lines, which on Windows such a program receives in
// a window of its own.
extern "C" {

// Attaches the image at path (null: none, the device is then absent). 1 on success; 0 with the
// reason in error (error_size bytes, always terminated; error may be null).
__attribute__((visibility("default"))) int ZoltEmu_AttachImage(const char *path, char *error, std::size_t error_size) {
  std::string reason;
  if (path == nullptr) {
    emu::Host::Get().physical[0] = emu::Drive::Absent();
    return 1;
  }
  if (emu::AttachImage(path, &reason)) return 1;
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", reason.c_str());
  return 0;
}

// Opens the viewer window the library traces to (once; later calls change nothing).
__attribute__((visibility("default"))) void ZoltEmu_TraceStart(void) {
  static bool started = false;
  if (started) return;
  started = true;
  // Both hosts: the library traces to the one it runs on, the real device's or the image's.
  linuxhost::SetViewer(emu::KeepTraceLine);
  emu::Window &viewer = emu::Host::Get().AddViewer();
  viewer.keep_received = false;
  viewer.on_message = [](const emu::Window::Message &message) { emu::KeepTraceLine(message.Text()); };
}

// The lines received since the last take, each ended by '\n', into buffer (size bytes, then a
// terminating zero), and forgets them. Returns the bytes the text needs with its zero: when
// that is more than size (a null buffer, for instance) nothing is copied or forgotten.
__attribute__((visibility("default"))) std::size_t ZoltEmu_TraceTake(char *buffer, std::size_t size) {
  auto &lines = emu::TraceLines();
  std::size_t needed = 1;
  for (const std::string &line : lines) needed += line.size() + 1;
  if (buffer == nullptr || needed > size) return needed;
  char *at = buffer;
  for (const std::string &line : lines) {
    std::memcpy(at, line.data(), line.size());
    at += line.size();
    *at++ = '\n';
  }
  *at = '\0';
  lines.clear();
  return needed;
}

}  // extern "C"
