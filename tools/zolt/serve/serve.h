// zolt serve: the device in a browser. A small HTTP server on the loopback address only, its
// page built into zolt, editing the library's image as every zolt command does; nothing
// reaches the device before the page's write button.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "commands.h"

namespace zoltcli {

class TraceMonitor;

struct ServeOptions {
  std::uint16_t port = 0;  // 0: one the system picks
  bool open = true;        // open the address in the user's browser
  Output output;           // the address is what was asked for: shown with -q, a document with --json
};

// False where this build has no server (zolt.exe): the command is then not offered.
bool ServeOffered();
// True in the program that has the server linked in (zolt-serve); elsewhere ServeElsewhere
// runs that program with the same command line, before the device is touched.
bool ServeInProcess();
[[noreturn]] int ServeElsewhere(int argc, char **argv);

// Serves until the process is stopped; the device is attached (for writing) and the trace
// reaches `monitor`. Returns the exit status when the server cannot start.
int Serve(TraceMonitor &monitor, const ServeOptions &options);

namespace serve {
// The page's files, built into zolt (serve_assets.cpp, made at build time from page/).
struct Asset {
  const char *path;
  const char *type;
  const unsigned char *data;
  std::size_t size;
};
extern const Asset kAssets[];
extern const std::size_t kAssetCount;

// Where the machine's browser is asked to open an address.
bool OpenBrowser(const std::string &url, std::string *error);

// The emulated device's test of a device that goes away during a write
// ($ZOLT_EMULATED_UNPLUG=OPERATIONS,SECONDS: gone after that many flash operations of the
// first write, back after that many seconds of waiting). Nothing when unset.
struct Unplug {
  bool armed = false;
  std::function<void()> before_write;
  std::function<void()> each_second;
};
Unplug EmulatedUnplug();
}  // namespace serve

}  // namespace zoltcli
