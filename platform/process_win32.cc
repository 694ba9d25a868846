#include "platform/process.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <thread>
#include <vector>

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

// The system's handle table, as NtQuerySystemInformation(SystemExtendedHandleInformation) gives
// it; Wine answers this where GetProcessHandleCount reports 0.
struct HandleEntry {
  void* object;
  ULONG_PTR process;
  ULONG_PTR handle;
  ULONG access;
  USHORT backTrace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
using QuerySystemFunction = LONG(WINAPI*)(int, void*, ULONG, ULONG*);

long CountFromSystemTable() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return -1;
  const auto query = reinterpret_cast<QuerySystemFunction>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  constexpr int kSystemExtendedHandleInformation = 64;
  std::vector<unsigned char> buffer(1u << 20);
  for (int attempt = 0; attempt < 6; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) {
      const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
      const ULONG_PTR self = GetCurrentProcessId();
      long count = 0;
      for (ULONG_PTR i = 0; i < table->count; ++i) {
        if (table->entries[i].process == self) ++count;
      }
      return count;
    }
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536u));
  }
  return -1;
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
  return CountFromSystemTable();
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
