// Faults a POSIX host can meet, made on purpose for tests: a storm of signals that interrupt
// every thread's system calls, a descriptor table with no room left, and a processor crowded by
// busy threads beside a thread at the lowest priority. Linux only.
#ifndef KVLINK_TESTING_POSIX_FAULTS_H_
#define KVLINK_TESTING_POSIX_FAULTS_H_

#include <atomic>
#include <thread>
#include <vector>

namespace kvlink {
namespace testing_support {

// While it lives, SIGUSR1 lands on every other thread of the process every `periodMs`. Its
// handler is installed without SA_RESTART, so each lands as EINTR wherever a call can fail so.
class SignalStorm {
 public:
  explicit SignalStorm(int periodMs = 3);
  ~SignalStorm();
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Signals handled so far, by any thread.
  static long delivered();

 private:
  void Run(int periodMs);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fills the process's descriptor table, leaving `leaveFree` descriptors, by lowering the soft
// limit to a little above the descriptors in use and opening /dev/null up to it. Release (or
// the destructor) closes them and puts the limit back.
class DescriptorFiller {
 public:
  DescriptorFiller() = default;
  ~DescriptorFiller() { Release(); }
  DescriptorFiller(const DescriptorFiller&) = delete;
  DescriptorFiller& operator=(const DescriptorFiller&) = delete;

  // False when the table could not be filled.
  bool Fill(int leaveFree);
  void Release();

 private:
  std::vector<int> held_;
  bool limitChanged_ = false;
  unsigned long long savedSoftLimit_ = 0;
};

// While it lives, the calling thread runs on one processor alone (the one it ran on), and so do
// the threads it starts meanwhile, which inherit it; the destructor puts the old set back.
class PinnedToOneProcessor {
 public:
  PinnedToOneProcessor();
  ~PinnedToOneProcessor();
  PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
  PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

  bool ok() const { return ok_; }
  int processor() const { return processor_; }

 private:
  bool ok_ = false;
  int processor_ = -1;
  std::vector<unsigned char> saved_;  // the old affinity mask
};

// Threads that spin on `processor` at the normal priority while it lives.
class BusyThreads {
 public:
  BusyThreads(int count, int processor);
  ~BusyThreads();
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The calling thread's id, as LowerToIdle takes it.
long ThisThreadId();
// Puts the thread into SCHED_IDLE, below every normal thread; false when refused.
bool LowerToIdle(long threadId);

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_POSIX_FAULTS_H_
