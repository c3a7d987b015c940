// The commands of zolt. Each reads its inputs and checks everything it can before it changes
// anything; an edit ends in one commit, or in none when any step fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware.h"

namespace zoltcli {

class Device;
class TraceMonitor;

// How a command reports: words for people, one JSON document (json_out.h), or nothing but
// failures (-q); -v adds what the tool did on the way, on standard error.
struct Output {
  bool json = false;
  bool quiet = false;
  bool verbose = false;
};

struct Context {
  Device &device;
  TraceMonitor &monitor;
  bool terminal_progress;  // draw progress bars
  Output output{};
  bool force = false;      // edit tables the check finds damaged
  bool dry_run = false;    // say what an edit would change, change nothing
};

void Info(Context &context);
// `kinds`: read every file to tell its kind (the listing alone needs only the file table).
void List(Context &context, bool kinds);
// Prints every problem the table check finds; 0 when there is none, 1 otherwise.
int Check(Context &context);
void Add(Context &context, const std::vector<std::string> &paths);
void Get(Context &context, std::uint16_t number, const std::optional<std::string> &out);
void Remove(Context &context, std::vector<std::uint16_t> numbers);
void Swap(Context &context, std::uint16_t a, std::uint16_t b);
void Clear(Context &context);

struct ClockOptions {
  std::optional<std::string> set;  // "YYYY-MM-DD HH:MM:SS"; the host's local time when absent
  std::optional<int> weekday;      // 0 Sunday to 6 Saturday; by default the date's own
  bool now = false;                // --now: the host's local time
};
// The time the clock would be set to: --set's, or the host's local time now. Throws
// UsageError for a time that is not one.
struct ClockTime;
ClockTime ClockTarget(const ClockOptions &options);
// Sets the device clock to ClockTarget(options).
void Clock(const ClockOptions &options, const Output &output);
// Without --set or --now: says what `clock --now` would set, and sets nothing.
void ShowClock(const ClockOptions &options);

void Create(const std::string &path, const emu::Geometry &geometry, bool force);

}  // namespace zoltcli
