// Held interrupts on a POSIX host: SIGINT, SIGTERM, SIGHUP (the terminal closing) and SIGQUIT
// (Ctrl-\) are caught while the device is written, the first one noted with a line, a second
// one acted on at once. SIGPIPE is ignored from the first commit on: a reader that went away
// (a --trace piped into head) makes a failed write on that stream, which must not end the
// process with the device half written, nor before the command has said what it did.
#include <signal.h>
#include <unistd.h>

#include "platform.h"

namespace zoltcli::platform {
namespace {

constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_held = 0;
const volatile std::uint8_t *g_units = nullptr;
struct sigaction g_previous[sizeof kHeld / sizeof kHeld[0]];

void OnInterrupt(int signal) {
  if (g_held != 0) {
    // The user insists: end as the signal would have, with the commit unfinished.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    return;
  }
  g_held = signal;
  char notice[160];
  const std::size_t n = InterruptNotice(g_units != nullptr ? *g_units : 0, notice, sizeof notice);
  const ssize_t written = write(STDERR_FILENO, notice, n);
  (void)written;  // nothing to be done in a handler when standard error is gone
}

}  // namespace

void HoldInterrupts(const volatile std::uint8_t *units) {
  g_units = units;
  g_held = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : kHeld) sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < sizeof kHeld / sizeof kHeld[0]; ++i) sigaction(kHeld[i], &action, &g_previous[i]);
  signal(SIGPIPE, SIG_IGN);
}

int ReleaseInterrupts() {
  for (std::size_t i = 0; i < sizeof kHeld / sizeof kHeld[0]; ++i) sigaction(kHeld[i], &g_previous[i], nullptr);
  g_units = nullptr;
  const int held = g_held;
  g_held = 0;
  return held;
}

void ActOnInterrupt(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace zoltcli::platform
