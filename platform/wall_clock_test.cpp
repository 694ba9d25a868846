#include "platform/wall_clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/thread.h"

namespace kvlink {
namespace platform {
namespace {

// The calendar the C library gives for time(), to the second, and microseconds that move.
TEST(WallClock, AgreesWithTheLibrarysCalendarAndMovesWithinASecond) {
  const std::time_t before = std::time(nullptr);
  const UtcTime now = CurrentUtcTime();
  const std::time_t after = std::time(nullptr);
  std::tm parts{};
  parts.tm_year = now.year - 1900;
  parts.tm_mon = now.month - 1;
  parts.tm_mday = now.day;
  parts.tm_hour = now.hour;
  parts.tm_min = now.minute;
  parts.tm_sec = now.second;
  // timegm is not everywhere; the difference of two mktime calls cancels the local offset.
  std::tm epoch{};
  epoch.tm_year = 70;
  epoch.tm_mday = 1;
  const double seconds = std::difftime(std::mktime(&parts), std::mktime(&epoch));
  EXPECT_GE(seconds, static_cast<double>(before) - 1);
  EXPECT_LE(seconds, static_cast<double>(after) + 1);
  EXPECT_GE(now.microsecond, 0);
  EXPECT_LT(now.microsecond, 1000000);
  bool moved = false;
  for (int i = 0; i < 50 && !moved; ++i) {
    SleepMilliseconds(2);
    const UtcTime later = CurrentUtcTime();
    moved = later.microsecond != now.microsecond || later.second != now.second;
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
