// What every command of zolt works with, and the commands the tests call directly. Each reads
// its inputs and checks everything it can before it changes anything; an edit ends in one
// commit, or in none when any step fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zoltcli {

class Device;
class TraceMonitor;

// How a command reports: words for people, one JSON document (json_out.h), or nothing but
// failures (-q); -v adds what the tool did on the way, on standard error. A dry run says what
// an edit would change and changes nothing.
struct Output {
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool dry_run = false;
};

struct Context {
  Device &device;
  TraceMonitor &monitor;
  bool terminal_progress;  // draw progress bars
  Output output{};
  bool force = false;      // edit tables the check finds damaged
};

// The inspecting commands (commands/inspecting.cpp).
void Info(Context &context);
// `kinds`: read every file to tell its kind (the listing alone needs only the file table).
void List(Context &context, bool kinds);
// Prints every problem the table check finds; 0 when there is none, 1 otherwise.
int Check(Context &context);
void Get(Context &context, std::uint16_t number, const std::optional<std::string> &out);

// The editing commands (commands/editing.cpp).
// An input of `add`, looked at before the device is: a regular file opened, to show it can be
// read, and read under the lock (its size is known, and bounded by the free space then);
// anything else (standard input, a FIFO, a device) read now, up to the most a file can hold,
// so that a slow writer never holds other runs out of the device.
struct AddInput {
  std::string path;
  bool read = false;  // `data` holds it, and `over` says there was more
  std::vector<std::uint8_t> data;
  bool over = false;
};
std::vector<AddInput> ReadAddInputs(const std::vector<std::string> &paths);
void Add(Context &context, std::vector<AddInput> inputs);
void Remove(Context &context, std::vector<std::uint16_t> numbers);
void Swap(Context &context, std::uint16_t a, std::uint16_t b);
// Deletes every file, without asking.
void Clear(Context &context);

// Sets the device clock (commands/clock.cpp; the clock command and the page of zolt serve).
struct ClockTime;
void SetClock(const ClockTime &time);

}  // namespace zoltcli
