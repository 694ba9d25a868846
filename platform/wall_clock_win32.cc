#include "platform/wall_clock.h"

#include <windows.h>

namespace kvlink {
namespace platform {
namespace {

using PreciseTimeFunction = VOID(WINAPI*)(LPFILETIME);

// Windows 8 and later (and Wine) have the precise clock; Windows 7 has the tick-rate one only.
PreciseTimeFunction PreciseTime() {
  static const PreciseTimeFunction function = [] {
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    FARPROC found =
        kernel != nullptr ? ::GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    return reinterpret_cast<PreciseTimeFunction>(reinterpret_cast<void*>(found));
  }();
  return function;
}

}  // namespace

UtcTime CurrentUtcTime() {
  FILETIME now{};
  const PreciseTimeFunction precise = PreciseTime();
  if (precise != nullptr) {
    precise(&now);
  } else {
    ::GetSystemTimeAsFileTime(&now);
  }
  SYSTEMTIME parts{};
  ::FileTimeToSystemTime(&now, &parts);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const int microsecond = static_cast<int>((ticks / 10) % 1000000);  // ticks are 100 ns
  return UtcTime{parts.wYear,   parts.wMonth,  parts.wDay, parts.wHour,
                 parts.wMinute, parts.wSecond, microsecond};
}

}  // namespace platform
}  // namespace kvlink
