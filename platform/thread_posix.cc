#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/event.h"

namespace kvlink {
namespace platform {

namespace {

// Shared by the owner and the new thread; `finished` lets Join wait with a time limit.
struct PosixThread {
  pthread_t thread;
  ThreadEntryFunction entry;
  void* argument;
  Event finished;
};

void* Trampoline(void* raw) {
  PosixThread* state = static_cast<PosixThread*>(raw);
  state->entry(state->argument);
  state->finished.Set();
  return nullptr;
}

}  // namespace

Thread::~Thread() {
  if (handle_ != nullptr) {
    Join(kWaitForever);
    Close();
  }
}

// A POSIX thread's stack is address space until it is touched, so the default one costs no more:
// stackBytes is not needed here.
bool Thread::Start(ThreadEntryFunction entry, void* argument, std::size_t /*stackBytes*/) {
  if (handle_ != nullptr) return false;
  PosixThread* state = new (std::nothrow) PosixThread;
  if (state == nullptr) return false;
  state->entry = entry;
  state->argument = argument;
  if (!state->finished.Create(ResetMode::kManual) ||
      pthread_create(&state->thread, nullptr, Trampoline, state) != 0) {
    delete state;
    return false;
  }
  handle_ = state;
  return true;
}

bool Thread::Join(int timeoutMs) {
  PosixThread* state = static_cast<PosixThread*>(handle_);
  if (state == nullptr) return true;
  return state->finished.Wait(timeoutMs);
}

void Thread::Close() {
  PosixThread* state = static_cast<PosixThread*>(handle_);
  if (state == nullptr) return;
  pthread_join(state->thread, nullptr);
  delete state;
  handle_ = nullptr;
}

void YieldThread() {
  sched_yield();
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec delay;
  delay.tv_sec = milliseconds / 1000;
  delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
}  // namespace kvlink
