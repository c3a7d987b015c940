// zolt's command table: one row per command, each row in its family's file beside the code it
// runs (commands/*.cpp), the families listed once in command_table.cpp. main() makes only the
// command named on the command line, parses it, gives it what its row says it needs (nothing,
// the device attached, the device mounted for reading or for an edit) and runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

namespace zoltcli {

// What a command needs before it runs.
enum class Needs {
  kNothing,  // no device at all (help, create, devices)
  kDevice,   // the device attached for writing, not mounted (clock)
  kRead,     // the device mounted, opened for reading only
  kEdit,     // the device mounted and opened for writing; read only for a dry run
};

// What every command receives when its options are defined and before the device is touched:
// the tool's own options and the output policy the command's flags fill in.
struct Invocation {
  explicit Invocation(CLI::App &whole) : app(whole) {}
  CLI::App &app;  // the whole command line (help shows it)
  Output output{};
  bool force = false;        // --force of the editing commands
  std::string image;         // --image, else $ZOLT_IMAGE; empty: the real device
  bool image_given = false;  // --image was on the command line
  int argc = 0;
  char **argv = nullptr;
};

// One command's own options and arguments, and its work. An object is made only for a command
// named on the command line (or for the help, which shows every option).
class Command {
 public:
  virtual ~Command() = default;
  // Adds the command's options to its CLI11 command; flags of the output policy (--json,
  // --dry-run, --force) are bound to `invocation`.
  virtual void Define(CLI::App &command, Invocation &invocation) = 0;
  // What this run needs, its options parsed: the row's, unless the options change it.
  virtual Needs Needed(Needs declared) const { return declared; }
  // Checks and work before the device is touched; throws UsageError or Failure.
  virtual void Prepare(Invocation &) {}
  // The work of a command that needs no device; returns the exit status. A command overrides
  // the one its row's needs call for.
  virtual int RunAlone(Invocation &) { throw std::logic_error("the command's row says it needs the device"); }
  // The work on the device (for kDevice: attached, not mounted); returns the exit status.
  virtual int Run(Context &) { throw std::logic_error("the command's row says it needs no device"); }
};

struct CommandRow {
  const char *name;
  const char *summary;
  Needs needs;
  std::unique_ptr<Command> (*make)();
  // False where this build cannot do it (no emulated images on Windows): the command is then
  // neither offered nor listed.
  bool (*offered)() = nullptr;

  bool Offered() const { return offered == nullptr || offered(); }
};

// `Row<Add>("add", ...)`: the row of a command class.
template <class C>
constexpr CommandRow Row(const char *name, const char *summary, Needs needs, bool (*offered)() = nullptr) {
  return CommandRow{name, summary, needs, [] { return std::unique_ptr<Command>(new C); }, offered};
}

// A family's rows, in the order the help lists them.
using Family = std::span<const CommandRow>;

// Every family in the table's order (command_table.cpp).
std::span<const Family> Families();
// The row named `name`, offered by this build; null when there is none.
const CommandRow *FindRow(const std::string &name);

// The families, each defined in its own file.
extern const Family kReading;       // info, ls, check, get
extern const Family kEditing;       // add, rm, swap, move, clear
extern const Family kPictures;      // sync, sort
extern const Family kWholeDevice;   // backup, restore
extern const Family kClock;         // clock
extern const Family kCreating;      // create
extern const Family kHelp;          // help
extern const Family kServing;       // serve
extern const Family kHostCommands;  // the host's own (devices on Linux)

}  // namespace zoltcli
