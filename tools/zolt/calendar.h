// The device clock: a calendar time and a day of the week, packed into the two words of
// ZOLT1_SetRTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zoltcli {

struct ClockTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int weekday = 6;  // 0 Sunday to 6 Saturday
};

// "YYYY-MM-DD HH:MM:SS" of a real calendar day, with the day of the week it falls on; nothing
// when the text is not such a time.
std::optional<ClockTime> ParseClock(const std::string &text);
ClockTime LocalNow();
// 0 Sunday ... 6 Saturday, for a date of the Gregorian calendar.
int WeekdayOf(int year, int month, int day);
const char *WeekdayName(int weekday);
std::string FormatClock(const ClockTime &time);

// The device keeps century, year of the century, month and day in one word and hour, minute,
// second and day of the week in the other, least significant byte first.
std::uint32_t PackDate(const ClockTime &time);
std::uint32_t PackTime(const ClockTime &time);

}  // namespace zoltcli
