// The tool's own OS calls: loopback sockets for the free-port finder and the raw-TCP floor,
// the interrupt flag, binary standard streams and an immediate process exit.
#ifndef KVLINK_TOOLS_HOST_OS_H_
#define KVLINK_TOOLS_HOST_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvlink_tool {

// A port on 127.0.0.1 that the system handed out a moment ago; 0 if none could be had.
std::uint16_t FindFreeLoopbackPort();

// One connected TCP socket on 127.0.0.1, closed on destruction.
class LoopbackStream {
 public:
  LoopbackStream() = default;
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  bool valid() const { return handle_ != kNoHandle; }
  // Writes all bytes with as few send calls as the system allows; false on failure.
  bool SendAll(const void* data, std::size_t length);
  // Up to `capacity` bytes; 0 when the peer closed, -1 on failure or after timeout_ms of silence.
  long ReceiveSome(void* buffer, std::size_t capacity, int timeout_ms);
  // Turns Nagle's algorithm off (true: every send goes out at once) or back on.
  bool SetNoDelay(bool on);
  // Gives every later ReceiveWaiting a time limit; false on failure.
  bool SetReceiveTimeout(int timeout_ms);
  // One blocking receive of up to `capacity` bytes, without a poll before it: as ReceiveSome.
  long ReceiveWaiting(void* buffer, std::size_t capacity);
  void Close();

  // Makes a connected pair over a listener on a free loopback port; false if any step failed.
  static bool MakePair(LoopbackStream* writer, LoopbackStream* reader);

 private:
  static constexpr std::uintptr_t kNoHandle = ~std::uintptr_t{0};
  std::uintptr_t handle_ = kNoHandle;
  int receive_timeout_ms_ = -1;
};

// Ctrl-C (and SIGTERM on POSIX) sets a flag instead of ending the process.
void InstallInterruptHandler();
bool InterruptRequested();

// Standard input and output carry bytes unchanged (no CR/LF translation on Windows).
void UseBinaryStandardStreams();

// CPU time (user and kernel) this process has used so far, in seconds.
double ProcessCpuSeconds();

// Memory this process holds: resident bytes on POSIX, committed private bytes on Windows.
long long ProcessHeldMemory();
// What ProcessHeldMemory counts, in words.
const char* HeldMemoryMeasure();
// Address space this process has mapped, reserved or committed.
long long ProcessMappedMemory();
// Memory the system could still give this process, in bytes; 0 if unknown.
long long AvailableMemory();
// Which build runs: "linux" or "windows".
const char* BuildName();
// One line about the machine: cores, CPU model, operating system.
std::string MachineDescription();

// Ends the process at once with `code`, after flushing standard output and error; threads that
// still wait inside the library are not joined.
[[noreturn]] void ExitNow(int code);

}  // namespace kvlink_tool

#endif  // KVLINK_TOOLS_HOST_OS_H_
