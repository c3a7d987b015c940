// zolt_demo: drives libzoltapi.so on the emulated host, with one display device attached, and
// prints every trace line that a viewer window receives beside what each export returned.
//
// The library is loaded before main runs, and its load step traces before this program can open
// a viewer: that first line is lost, exactly as it is on Windows when no viewer is open yet.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "host.h"
#include "zoltapi.h"

int main() {
  emu::Host &host = emu::Host::Get();
  emu::Window &viewer = host.AddViewer();
  viewer.on_message = [](const emu::Window::Message &message) {
    std::printf("  trace | %s\n", message.Text().c_str());
  };
  // A blank device behind the second physical drive, so discovery has one miss before the hit.
  host.physical[1] = emu::Drive::Device(std::make_shared<emu::Firmware>(emu::Geometry{}));

  std::uint16_t width = 0, height = 0;
  ZOLT1_GetWH(&width, &height);
  std::printf("ZOLT1_GetWH        -> %u x %u (no inquiry yet)\n", unsigned{width}, unsigned{height});
  const unsigned detected = ZOLT1_Detect();
  std::printf("ZOLT1_Detect       -> %u\n", detected);
  ZOLT1_GetWH(&width, &height);
  std::printf("ZOLT1_GetWH        -> %u x %u\n", unsigned{width}, unsigned{height});
  const unsigned total = ZOLT1_GetTotal();
  std::printf("ZOLT1_GetTotal     -> %u\n", total);
  const unsigned long free_space = ZOLT1_GetFreeSpace();
  std::printf("ZOLT1_GetFreeSpace -> %lu\n", free_space);

  std::printf("the viewer received %zu lines\n", viewer.received.size());
  return detected == 1 ? 0 : 1;
}
