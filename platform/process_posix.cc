/*
 * Answers the process and machine queries on Linux, mostly by reading text files under /proc anew
 * on each call. StatmBytes supplies the memory figures and FileField picks single values out of
 * key-value files. When a source cannot be read, the numeric queries fall back to 0, -1 or another
 * system call, and the description leaves that part out.
 */
#include "platform/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace kvlink {
namespace platform {
namespace {

// Field `index` (0: size, 1: resident) of /proc/self/statm, in bytes; 0 if unreadable.
long long StatmBytes(int index) {
  std::ifstream statm("/proc/self/statm");
  long long pages[2] = {0, 0};
  if (!(statm >> pages[0] >> pages[1])) return 0;
  // The file counts pages: with 4096-byte pages, a field of 2560 means 10,485,760 bytes.
  return pages[index] * static_cast<long long>(sysconf(_SC_PAGESIZE));
}

// The value after "key:" in a "key: value" file such as /proc/meminfo; empty if absent.
std::string FileField(const char* path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // Compares just the start of the line and takes the first match, so a key must not be the
    // beginning of an earlier, longer one.
    if (line.compare(0, key.size(), key) != 0) continue;
    // Skips separators and an opening quote, while the search from the end drops a closing one:
    // PRETTY_NAME="Some Linux 1" yields Some Linux 1. Once a start is found, an end at or after it
    // exists too.
    const std::size_t start = line.find_first_not_of(" \t:=\"", key.size());
    if (start == std::string::npos) return "";
    const std::size_t end = line.find_last_not_of(" \t\"");
    return line.substr(start, end + 1 - start);
  }
  return "";
}

}  // namespace

double ProcessCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Whole seconds and microseconds are summed apart, so no carry is needed: 0.7 s user and 0.6 s
  // kernel give 1,300,000 us, or 1.3 s.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long ProcessHeldMemory() {
  return StatmBytes(1);
}

const char* HeldMemoryMeasure() {
  return "resident bytes";
}

long long ProcessMappedMemory() {
  return StatmBytes(0);
}

std::uint64_t ResidentBytes() {
  return static_cast<std::uint64_t>(StatmBytes(1));
}

long long AvailableMemory() {
  // "MemAvailable: 123456 kB"
  const std::string available = FileField("/proc/meminfo", "MemAvailable");
  // atoll stops at the blank before the unit, so "123456 kB" becomes 123456 * 1024 = 126,418,944
  // bytes.
  if (!available.empty()) return std::atoll(available.c_str()) * 1024;
  // Without that field, free physical pages stand in; they leave out cache the kernel could
  // reclaim.
  return static_cast<long long>(sysconf(_SC_AVPHYS_PAGES)) * sysconf(_SC_PAGESIZE);
}

long OpenHandleCount() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(folder)) {
    // Leaves out the "." and ".." entries; descriptor names are plain numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the descriptor of the listing itself
}

const char* HandleKind() {
  return "descriptors";
}

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(getpid());
}

bool RunningUnderWine() {
  return false;
}

const char* BuildName() {
  return "linux";
}

std::string MachineDescription() {
  std::string text = std::to_string(std::thread::hardware_concurrency()) + " cores";
  const std::string model = FileField("/proc/cpuinfo", "model name");
  if (!model.empty()) text += ", " + model;
  const std::string system = FileField("/etc/os-release", "PRETTY_NAME");
  utsname names{};
  if (uname(&names) == 0) {
    text += ", " + std::string(names.sysname) + " " + names.release;
  }
  if (!system.empty()) text += " (" + system + ")";
  return text;
}

}  // namespace platform
}  // namespace kvlink
