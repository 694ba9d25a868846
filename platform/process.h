// What a program can learn about its own process and the machine: CPU time, memory, open
// handles, and which system it runs on. The tool's bench and the soak report these.
#ifndef KVLINK_PLATFORM_PROCESS_H_
#define KVLINK_PLATFORM_PROCESS_H_

#include <cstdint>
#include <string>

namespace kvlink {
namespace platform {

// CPU time (user and kernel) this process has used so far, in seconds.
double ProcessCpuSeconds();

// Memory this process holds: resident bytes on POSIX, committed private bytes on Windows.
long long ProcessHeldMemory();
// What ProcessHeldMemory counts, in words.
const char* HeldMemoryMeasure();
// Address space this process has mapped (POSIX) or committed privately (Windows), in bytes.
long long ProcessMappedMemory();
// Resident memory (the working set on Windows) of this process in bytes; 0 if unknown.
std::uint64_t ResidentBytes();
// Memory the system could still give this process, in bytes; 0 if unknown.
long long AvailableMemory();

// Open file descriptors (POSIX) or handles (Windows) of this process; -1 if unknown.
long OpenHandleCount();
// "descriptors" or "handles", for a report.
const char* HandleKind();

// This process's id as the system numbers processes; two live processes never share one.
unsigned long CurrentProcessId();

// True for a Windows build running under Wine.
bool RunningUnderWine();
// Which build runs: "linux" or "windows".
const char* BuildName();
// One line about the machine: cores, CPU model, operating system.
std::string MachineDescription();

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_PROCESS_H_
