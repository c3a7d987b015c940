// The clock command end to end: what it sets on the device, and what it shows without setting.
#include <ctime>

#include "image_file.h"
#include "zolt_fixture.h"

namespace {

using namespace zolt_test;

class ClockTest : public ZoltFixture {};

TEST_F(ClockTest, ClockPacksTheTimeTheDeviceKeeps) {
  Ok({"create", image});
  const auto clock_bytes = [&] {
    const Bytes all = ReadAll(image);
    return Bytes(all.begin() + emu::kImageClockOffset, all.begin() + emu::kImageClockOffset + 8);
  };
  // Century, year, month, day; hour, minute, second, weekday (21 March 2009 was a Saturday).
  EXPECT_THAT(Ok({"clock", "--set", "2009-03-21 14:05:00"}), HasSubstr("2009-03-21 14:05:00, Saturday (weekday 6)"));
  EXPECT_EQ(clock_bytes(), (Bytes{20, 9, 3, 21, 14, 5, 0, 6}));
  Ok({"clock", "--set", "2024-02-29 23:59:59", "--weekday", "0"});
  EXPECT_EQ(clock_bytes(), (Bytes{20, 24, 2, 29, 23, 59, 59, 0}));

  // Without --set or --now the clock is only shown, never set.
  const Bytes before = ReadAll(image);
  EXPECT_THAT(Ok({"clock"}), HasSubstr("zolt clock --now sets the device clock to it"));
  EXPECT_EQ(ReadAll(image), before);

  // --now: the host's local time, a real date, with the weekday it falls on.
  Ok({"clock", "--now"});
  const Bytes now = clock_bytes();
  std::tm date{};
  date.tm_year = now[0] * 100 + now[1] - 1900;
  date.tm_mon = now[2] - 1;
  date.tm_mday = now[3];
  date.tm_hour = 12;
  ASSERT_NE(std::mktime(&date), -1);
  EXPECT_EQ(date.tm_mday, now[3]);  // mktime normalises an impossible day away
  EXPECT_EQ(date.tm_wday, now[7]);
  EXPECT_LE(now[4], 23);
}

}  // namespace
