/*
 * Makes each fault with direct Linux calls, reading /proc/self to learn which threads to signal
 * and how high the open descriptors reach. State is set up in a constructor or Fill and undone in
 * a destructor or Release, so an object's lifetime bounds its fault. The SIGUSR1 handler and its
 * count are the exception: they belong to the whole process and outlast the storm.
 */
#include "testing/posix_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvlink {
namespace testing_support {

namespace {

std::atomic<long> signalsHandled{0};

// Runs inside whatever call it interrupts, so it must stay async-signal-safe and leave errno
// alone.
void CountSignal(int) {
  signalsHandled.fetch_add(1, std::memory_order_relaxed);
}

// The thread ids of the process, read from /proc.
std::vector<long> ThreadIds() {
  std::vector<long> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    ids.push_back(std::strtol(entry->d_name, nullptr, 10));
  }
  closedir(tasks);
  return ids;
}

// The highest descriptor in use, read from /proc; -1 when it cannot be read.
int HighestDescriptor() {
  int highest = -1;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
    if (fd > highest) highest = fd;
  }
  closedir(fds);
  return highest;
}

}  // namespace

SignalStorm::SignalStorm(int periodMs) {
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  sigaction(SIGUSR1, &action, nullptr);
  // Started only after the handler is in place, since SIGUSR1 ends the process by default.
  thread_ = std::thread([this, periodMs] { Run(periodMs); });
}

SignalStorm::~SignalStorm() {
  stop_ = true;
  thread_.join();
}

long SignalStorm::delivered() {
  return signalsHandled.load();
}

void SignalStorm::Run(int periodMs) {
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &own, nullptr);
  const long self = static_cast<long>(syscall(SYS_gettid));
  const long process = static_cast<long>(getpid());
  while (!stop_) {
    for (long id : ThreadIds()) {
      // A thread may exit after the listing; tgkill then just fails, and the process id keeps a
      // reused thread id elsewhere from being hit.
      if (id != self) syscall(SYS_tgkill, process, id, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
  }
}

bool DescriptorFiller::Fill(int leaveFree) {
  // A repeated Fill must measure and save the original limit, not the one it lowered itself.
  Release();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const int highest = HighestDescriptor();
  if (highest < 0) return false;
  // A small table fills quickly, whatever the machine's limit.
  const rlim_t lowered = static_cast<rlim_t>(highest) + 1 + 64;
  // With 0 to 2 open, the listing's own descriptor makes highest 3, so the limit becomes 68 and
  // the loop can open 3 to 67.
  if (lowered < limit.rlim_cur) {
    savedSoftLimit_ = limit.rlim_cur;
    rlimit changed = limit;
    changed.rlim_cur = lowered;
    if (setrlimit(RLIMIT_NOFILE, &changed) != 0) return false;
    limitChanged_ = true;
  }
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
  for (int i = 0; i < leaveFree && !held_.empty(); ++i) {
    close(held_.back());
    held_.pop_back();
  }
  // Also false when leaveFree used up everything opened; the lowered limit then stays until
  // Release.
  return !held_.empty();
}

void DescriptorFiller::Release() {
  for (int fd : held_)
    close(fd);
  held_.clear();
  if (limitChanged_) {
    rlimit limit{};
    // Read again so that only the soft limit changes and the current hard limit is kept.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(savedSoftLimit_);
    setrlimit(RLIMIT_NOFILE, &limit);
    limitChanged_ = false;
  }
}

PinnedToOneProcessor::PinnedToOneProcessor() {
  cpu_set_t old;
  CPU_ZERO(&old);
  if (sched_getaffinity(0, sizeof old, &old) != 0) return;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&old);
  saved_.assign(bytes, bytes + sizeof old);
  processor_ = sched_getcpu();
  if (processor_ < 0 || !CPU_ISSET(processor_, &old)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor_, &one);
  ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
}

PinnedToOneProcessor::~PinnedToOneProcessor() {
  // Empty when the constructor could not read the mask, so there is nothing to restore.
  if (saved_.size() != sizeof(cpu_set_t)) return;
  cpu_set_t old;
  std::memcpy(&old, saved_.data(), sizeof old);
  // 0 means the calling thread, so destroy the object on the thread that made it; threads that
  // inherited the pin keep it.
  sched_setaffinity(0, sizeof old, &old);
}

BusyThreads::BusyThreads(int count, int processor) {
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([this, processor] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(processor, &one);
      sched_setaffinity(0, sizeof one, &one);
      volatile unsigned long spins = 0;
      while (!stop_.load(std::memory_order_relaxed))
        spins = spins + 1;
    });
  }
}

BusyThreads::~BusyThreads() {
  stop_ = true;
  for (std::thread& thread : threads_)
    thread.join();
}

long ThisThreadId() {
  return static_cast<long>(syscall(SYS_gettid));
}

bool LowerToIdle(long threadId) {
  sched_param param{};
  // SCHED_IDLE accepts no priority but 0.
  param.sched_priority = 0;
  return sched_setscheduler(static_cast<pid_t>(threadId), SCHED_IDLE, &param) == 0;
}

}  // namespace testing_support
}  // namespace kvlink
