// ZOLT_EMULATED_IMAGE: how a program that knows only the library's C exports (a script through
// ctypes, a .NET program, plain C) tries itself on an emulated device. It cannot reach the
// host's C++ interface, so it names an image file in the environment, and the host attaches it
// when the library loads, as the first physical drive of its Windows XP machine: the library
// then finds it on the pass-through transport exactly as zolt's --image does.
//
// Built into libzoltemu.so and zolt only: the tests, which make their own machines, never see it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host.h"
#include "image_file.h"
#include "win/seam.h"

namespace emu {
namespace {

__attribute__((constructor)) void AttachImageFromEnvironment() {
  const char *path = std::getenv("ZOLT_EMULATED_IMAGE");
  if (path == nullptr || *path == '\0') return;
  std::string error;
  std::unique_ptr<Firmware> firmware = OpenImage(path, &error);
  if (!firmware) {
    // No call of the library can report this, and ZOLT1_Detect only finds no device: say why.
    std::fprintf(stderr, "zoltapi emulated host: ZOLT_EMULATED_IMAGE=%s: %s\n", path, error.c_str());
    return;
  }
  Host &host = Host::Get();
  // A program may run for long; a log of every platform call would only grow.
  host.log_calls = false;
  // The heap's fill is a check for the library's tests; here it would only fill every image.
  host.heap_fill = false;
  host.physical[0] = Drive::Device(std::shared_ptr<Firmware>(std::move(firmware)));
  // The library then runs on this machine, not on the real one.
  seam::Use(seam::Emulated());
}

}  // namespace
}  // namespace emu
