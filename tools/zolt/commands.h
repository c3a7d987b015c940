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

struct Context {
  Device &device;
  TraceMonitor &monitor;
  bool terminal_progress;  // draw progress bars
  bool dry_run = false;    // say what an edit would change, change nothing
};

void Info(Context &context);
void List(Context &context, bool json);
void Add(Context &context, const std::vector<std::string> &paths);
void Get(Context &context, std::uint16_t number, const std::optional<std::string> &out);
void Remove(Context &context, std::vector<std::uint16_t> numbers);
void Swap(Context &context, std::uint16_t a, std::uint16_t b);
void Clear(Context &context);

struct ClockOptions {
  std::optional<std::string> set;  // "YYYY-MM-DD HH:MM:SS"; the host's local time when absent
  std::optional<int> weekday;      // 0 Sunday to 6 Saturday; by default the date's own
};
void Clock(const ClockOptions &options);

void Create(const std::string &path, const emu::Geometry &geometry, bool force);

}  // namespace zoltcli
