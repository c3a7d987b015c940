// The clock command: shows the time it would set, or sets the device clock. Setting it is a
// change on the device, so without --set or --now zolt only shows it and needs no device.
#include <cstdio>
#include <optional>

#include "calendar.h"
#include "cli_text.h"
#include "command.h"
#include "device.h"
#include "numbers.h"
#include "output.h"
#include "platform.h"
#include "zoltapi.h"

namespace zoltcli {
namespace {

struct ClockOptions {
  std::optional<std::string> set;  // "YYYY-MM-DD HH:MM:SS"; the host's local time when absent
  std::optional<int> weekday;      // 0 Sunday to 6 Saturday; by default the date's own
};

// The time the clock would be set to: --set's, or the host's local time now. Throws
// UsageError for a time that is not one.
ClockTime ClockTarget(const ClockOptions &options) {
  ClockTime time;
  if (options.set) {
    const auto parsed = ParseClock(*options.set);
    if (!parsed) throw UsageError("not a clock time: \"" + *options.set + "\" (want \"YYYY-MM-DD HH:MM:SS\")");
    time = *parsed;
  } else {
    time = LocalNow();
  }
  if (options.weekday) time.weekday = *options.weekday;
  return time;
}

struct ClockCommand final : Command {
  std::string set;
  bool now = false;
  int weekday = 0;
  CLI::Option *set_option = nullptr, *now_option = nullptr, *weekday_option = nullptr;

  void Define(CLI::App &command, Invocation &invocation) override {
    command.add_flag("--json", invocation.output.json, "one JSON object: {clock, weekday, set}");
    set_option = command.add_option("--set", set, "\"YYYY-MM-DD HH:MM:SS\"");
    now_option = command.add_flag("--now", now, "the host's local time now")->excludes(set_option);
    weekday_option = command
                         .add_option("--weekday", weekday,
                                     "day of the week, 0 Sunday to 6 Saturday (default: the date's own)")
                         ->transform(Decimal())
                         ->check(CLI::Range(0, 6));
    Examples(command, {"zolt clock", "zolt clock --now", "zolt clock --set \"2009-03-21 14:05:00\""});
  }
  bool Setting() const { return set_option->count() != 0 || now_option->count() != 0; }
  ClockOptions Options() const {
    ClockOptions options;
    if (set_option->count() != 0) options.set = set;
    if (weekday_option->count() != 0) options.weekday = weekday;
    return options;
  }
  Needs Needed(Needs declared) const override { return Setting() ? declared : Needs::kNothing; }
  void Prepare(Invocation &) override {
    if (!Setting() && weekday_option->count() != 0) throw UsageError("--weekday goes with --set or --now");
  }
  // Without --set or --now: says what `clock --now` would set, and sets nothing.
  int RunAlone(Invocation &invocation) override {
    const ClockTime time = ClockTarget(Options());
    Answer(invocation.output, Document(time, false),
           Format("the host's local time is %s, %s (weekday %d); zolt clock --now sets the device clock to it, "
                  "zolt clock --set \"YYYY-MM-DD HH:MM:SS\" to another\n",
                  FormatClock(time).c_str(), WeekdayName(time.weekday), time.weekday));
    return 0;
  }
  static Json Document(const ClockTime &time, bool set) {
    return Json{{"clock", FormatClock(time)}, {"weekday", time.weekday}, {"set", set}};
  }
  int Run(Context &context) override {
    const ClockTime time = ClockTarget(Options());
    SetClock(time);
    Report(context.output, Document(time, true),
           Format("clock set to %s, %s (weekday %d)\n", FormatClock(time).c_str(), WeekdayName(time.weekday),
                  time.weekday));
    return 0;
  }
};

constexpr CommandRow kRows[] = {
    Row<ClockCommand>("clock", "set the device clock (without --set or --now: show what --now would set)",
                      Needs::kDevice),
};

}  // namespace

void SetClock(const ClockTime &time) {
  if (ZOLT1_GetDevice() != 1) throw Failure(platform::NoDeviceMessage());
  std::string reason;
  const bool taken = ZOLT1_SetRTC(PackDate(time), PackTime(time)) == 1;
  if (!taken || !platform::KeepWrites(&reason)) {
    bool restored = false;
    const std::string abandoned = platform::AbandonWrites(&restored);
    if (reason.empty()) reason = abandoned;
    throw Failure("the device did not keep the clock" + (reason.empty() ? "" : ": " + reason));
  }
}

const Family kClock{kRows};

}  // namespace zoltcli
