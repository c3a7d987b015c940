/*
 * Converts clock times between text, calendar fields and the device's two packed words. A time
 * comes from checked text or from the host's clock, and either way its weekday is filled in.
 * Formatting and packing check nothing and rely on fields already in range.
 */
#include "calendar.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "system.h"

namespace zoltcli {

int WeekdayOf(int year, int month, int day) {
  using namespace std::chrono;
  // The date must exist, as ParseClock ensures before calling; 2009-03-21 gives 6.
  const sys_days days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                      std::chrono::day{static_cast<unsigned>(day)}};
  return static_cast<int>(weekday{days}.c_encoding());
}

const char *WeekdayName(int weekday) {
  static const char *const kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return weekday >= 0 && weekday < 7 ? kNames[weekday] : "?";
}

std::optional<ClockTime> ParseClock(const std::string &text) {
  ClockTime t;
  char tail = 0;
  int consumed = 0;
  // %n adds nothing to the result, so 6 means no character followed the seconds. Comparing
  // `consumed` with the size also catches text after an embedded NUL, where sscanf stops.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n%c", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second,
                  &consumed, &tail) != 6 ||
      static_cast<std::size_t>(consumed) != text.size())
    return std::nullopt;
  // The century byte holds the year's first two digits.
  if (t.year < 0 || t.year > 9999 || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 ||
      t.second > 59)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{t.year}, std::chrono::month{static_cast<unsigned>(t.month)},
                            std::chrono::day{static_cast<unsigned>(t.day)}};
  // ok() knows month lengths and leap years, so 2009-02-29 is refused.
  if (t.month < 1 || t.day < 1 || !date.ok()) return std::nullopt;
  t.weekday = WeekdayOf(t.year, t.month, t.day);
  return t;
}

ClockTime LocalNow() {
  const std::tm local = platform::LocalTime(std::time(nullptr));
  ClockTime t;
  // std::tm counts years from 1900 and months from 0.
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  // The device's seconds run 0 to 59; a leap second shows as the one before it.
  t.second = local.tm_sec > 59 ? 59 : local.tm_sec;
  t.weekday = local.tm_wday;
  return t;
}

std::string FormatClock(const ClockTime &t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

std::uint32_t PackDate(const ClockTime &t) {
  // Plain binary bytes: 2009-03-21 packs 20, 9, 3, 21 into 0x15030914.
  return static_cast<std::uint32_t>(t.year / 100) | static_cast<std::uint32_t>(t.year % 100) << 8 |
         static_cast<std::uint32_t>(t.month) << 16 | static_cast<std::uint32_t>(t.day) << 24;
}

std::uint32_t PackTime(const ClockTime &t) {
  // 14:05:00 on a Saturday gives 0x0600050E.
  return static_cast<std::uint32_t>(t.hour) | static_cast<std::uint32_t>(t.minute) << 8 |
         static_cast<std::uint32_t>(t.second) << 16 | static_cast<std::uint32_t>(t.weekday) << 24;
}

}  // namespace zoltcli
