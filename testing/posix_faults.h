// Faults a POSIX host can meet, made on purpose for tests: a storm of signals that interrupt
// every thread's system calls, and a descriptor table with no room left. Linux only.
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

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_POSIX_FAULTS_H_
