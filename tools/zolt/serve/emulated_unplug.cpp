// A device that goes away during a write and comes back, on the emulated device: its firmware
// loses power after a number of flash operations and gets it back after some seconds of the
// write's wait, as a display pulled out and plugged in again would.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host.h"
#include "serve.h"

namespace zoltcli::serve {

Unplug EmulatedUnplug() {
  Unplug unplug;
  const char *text = std::getenv("ZOLT_EMULATED_UNPLUG");
  if (text == nullptr || *text == '\0') return unplug;
  unsigned long long operations = 0;
  unsigned seconds = 0;
  char tail = 0;
  if (std::sscanf(text, "%llu,%u%c", &operations, &seconds, &tail) != 2 || operations == 0) {
    std::fprintf(stderr, "zolt serve: ZOLT_EMULATED_UNPLUG wants OPERATIONS,SECONDS (operations from 1); ignored\n");
    return unplug;
  }
  struct Plan {
    unsigned long long operations = 0;
    unsigned seconds = 0;
    bool done = false;
    unsigned gone = 0;
    std::shared_ptr<emu::Firmware> firmware;
  };
  auto plan = std::make_shared<Plan>();
  plan->operations = operations;
  plan->seconds = seconds;
  unplug.armed = true;
  unplug.before_write = [plan] {
    if (plan->done) return;
    plan->done = true;
    plan->firmware = emu::Host::Get().physical[0].firmware;
    if (!plan->firmware) return;
    plan->firmware->power_cut_after = plan->firmware->flash_operations + plan->operations;
  };
  unplug.each_second = [plan] {
    if (!plan->firmware || plan->firmware->powered) return;
    if (++plan->gone < plan->seconds) return;
    plan->firmware->power_cut_after = 0;
    plan->firmware->powered = true;
  };
  return unplug;
}

}  // namespace zoltcli::serve
