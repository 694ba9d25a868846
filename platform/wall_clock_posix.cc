/*
 * Takes one reading of the real-time clock and splits it into UTC calendar fields and
 * microseconds, so they describe the same instant.
 */
#include "platform/wall_clock.h"

#include <time.h>

namespace kvlink {
namespace platform {

UtcTime CurrentUtcTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  // tm counts years from 1900 and months from 0.
  return UtcTime{parts.tm_year + 1900,
                 parts.tm_mon + 1,
                 parts.tm_mday,
                 parts.tm_hour,
                 parts.tm_min,
                 parts.tm_sec,
                 static_cast<int>(now.tv_nsec / 1000)};
}

}  // namespace platform
}  // namespace kvlink
