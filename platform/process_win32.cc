#include "platform/process.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace kvlink {
namespace platform {
namespace {

// Wine's ntdll exports its version; Windows' does not.
FARPROC WineVersionFunction() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
}

// The committed private pages of this process, region by region.
long long CommittedPrivateBytes() {
  unsigned long long total = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* address = nullptr;
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return static_cast<long long>(total);
}

// Counts this process's handles by asking after each handle value in turn, up to a run of 1024
// free ones: Wine hands out the lowest free value, so its live handles sit close together.
// (Wine's GetProcessHandleCount reports 0, and its system-wide handle table query can crash the
// wineserver, and with it every process of the session, while other processes come and go.)
long CountByProbing() {
  constexpr int kFreeRunThatEnds = 1024;
  long count = 0;
  int freeRun = 0;
  for (std::uintptr_t value = 4; freeRun < kFreeRunThatEnds; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      freeRun = 0;
    } else {
      ++freeRun;
    }
  }
  return count;
}

}  // namespace

double ProcessCpuSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& time) {
    return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

long long ProcessHeldMemory() {
  // Wine reports no commit charge in the counters (PrivateUsage stays 0).
  if (RunningUnderWine()) return CommittedPrivateBytes();
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(),
                               reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
    return 0;
  }
  return static_cast<long long>(counters.PrivateUsage);
}

const char* HeldMemoryMeasure() {
  return "committed private bytes";
}

long long ProcessMappedMemory() {
  return CommittedPrivateBytes();
}

std::uint64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

long long AvailableMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  // Committed memory needs both room in the commit limit and pages behind it.
  const unsigned long long room = std::min(status.ullAvailPhys, status.ullAvailPageFile);
  return static_cast<long long>(room);
}

long OpenHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
    return static_cast<long>(count);
  }
  return CountByProbing();
}

const char* HandleKind() {
  return "handles";
}

unsigned long CurrentProcessId() {
  return GetCurrentProcessId();
}

bool RunningUnderWine() {
  static const bool wine = WineVersionFunction() != nullptr;
  return wine;
}

const char* BuildName() {
  return "windows";
}

std::string MachineDescription() {
  std::string text = std::to_string(std::thread::hardware_concurrency()) + " cores";
  char model[256] = {};
  DWORD size = sizeof model;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   "ProcessorNameString", RRF_RT_REG_SZ, nullptr, model, &size) == ERROR_SUCCESS) {
    text += ", " + std::string(model);
  }
  text += ", Windows";
  using VersionFunction = const char*(__cdecl*)();
  if (FARPROC wineVersion = WineVersionFunction()) {
    text += " under Wine " +
            std::string(reinterpret_cast<VersionFunction>(reinterpret_cast<void*>(wineVersion))());
  }
  return text;
}

}  // namespace platform
}  // namespace kvlink
