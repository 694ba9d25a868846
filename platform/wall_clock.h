// The calendar time in UTC to the microsecond, for the trace's timestamps.
#ifndef KVLINK_PLATFORM_WALL_CLOCK_H_
#define KVLINK_PLATFORM_WALL_CLOCK_H_

namespace kvlink {
namespace platform {

struct UtcTime {
  int year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour;
  int minute;
  int second;
  int microsecond;  // 0 to 999999
};

// Now, from clock_gettime(CLOCK_REALTIME) or GetSystemTimePreciseAsFileTime where Windows has it.
UtcTime CurrentUtcTime();

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_WALL_CLOCK_H_
