// Worker threads and sleeping.
#ifndef KVLINK_PLATFORM_THREAD_H_
#define KVLINK_PLATFORM_THREAD_H_

#include <cstddef>
#include <cstdint>

// A thread-local of the library. On ELF it lives in the static TLS block (a few bytes of the
// room the loader keeps for libraries opened later), so that reading it calls nothing, and
// LeakSanitizer, which cannot walk a dlopen'ed library's dynamic TLS on this glibc, never meets
// any.
#if defined(__ELF__)
#define KVLINK_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local
#else
#define KVLINK_THREAD_LOCAL thread_local
#endif

namespace kvlink {
namespace platform {

using ThreadEntryFunction = unsigned (*)(void* argument);

// Thinly wraps a thread made by _beginthreadex on Windows, or a pthread elsewhere.
// On Windows the new thread initialises COM before the entry runs and releases it after.
class Thread {
 public:
  Thread() = default;
  // A thread still attached when the object goes is waited for, never cut off.
  ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts entry(argument) on a new thread. Returns false when no thread could be made.
  // On Windows, stackBytes, when not 0, is the stack the thread reserves (committed as it is
  // used) in place of the process's default, raised to the system's least. Elsewhere the thread
  // keeps the default, which costs address space alone until it is used.
  bool Start(ThreadEntryFunction entry, void* argument, std::size_t stackBytes = 0);
  bool IsValid() const { return handle_ != nullptr; }

  // Waits up to timeoutMs (kWaitForever: no limit) for the thread to end.
  // Returns true once it has ended; the thread stays attached until Close.
  bool Join(int timeoutMs);
  // Releases the thread's handle. The thread must have ended (Join returned true).
  void Close();

 private:
  void* handle_ = nullptr;
};

void SleepMilliseconds(int milliseconds);

// Offers the rest of this thread's time slice to another ready thread; returns at once if none.
void YieldThread();

// Tells the processor that this thread spins on a flag: a pause instruction where there is one.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_THREAD_H_
