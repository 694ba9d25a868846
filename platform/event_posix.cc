/*
 * Implements a waitable flag as a mutex and condition variable in a heap block kept behind
 * handle_. Create builds the block and Close frees it; Set, Reset and Wait fetch it again on entry
 * and touch the flag under its mutex. While there is no block, Set and Reset do nothing and Wait
 * returns false. Close takes no lock, so no other thread may still be using the event when it
 * runs.
 */
#include "platform/event.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace kvlink {
namespace platform {

namespace {

struct PosixEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manualReset;
  bool signalled;
};

PosixEvent* AsEvent(void* handle) {
  return static_cast<PosixEvent*>(handle);
}

// Deadline on the monotonic clock, timeoutMs from now.
timespec DeadlineAfter(int timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  // Adding 1500 ms to 10.7 s gives 11 s and 1,200,000,000 ns, which the carry below turns into 12
  // s and 200,000,000 ns; pthread_cond_timedwait rejects a nanosecond part of a full second or
  // more.
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

bool Event::Create(ResetMode mode) {
  Close();
  PosixEvent* event = new (std::nothrow) PosixEvent;
  if (event == nullptr) return false;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Has to be the clock DeadlineAfter reads: by default a condition variable measures deadlines
  // against the realtime clock.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&event->mutex, nullptr) == 0;
  if (ok && pthread_cond_init(&event->cond, &attributes) != 0) {
    pthread_mutex_destroy(&event->mutex);
    ok = false;
  }
  pthread_condattr_destroy(&attributes);
  if (!ok) {
    delete event;
    return false;
  }
  event->manualReset = mode == ResetMode::kManual;
  event->signalled = false;
  handle_ = event;
  return true;
}

void Event::Close() {
  PosixEvent* event = AsEvent(handle_);
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
  handle_ = nullptr;
}

void Event::Set() {
  PosixEvent* event = AsEvent(handle_);
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  // A manual-reset event releases every waiter; an auto-reset one releases one.
  if (event->manualReset) {
    pthread_cond_broadcast(&event->cond);
  } else {
    pthread_cond_signal(&event->cond);
  }
  pthread_mutex_unlock(&event->mutex);
}

void Event::Reset() {
  PosixEvent* event = AsEvent(handle_);
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
}

bool Event::Wait(int timeoutMs) {
  PosixEvent* event = AsEvent(handle_);
  if (event == nullptr) return false;
  pthread_mutex_lock(&event->mutex);
  if (timeoutMs < 0) {
    while (!event->signalled)
      pthread_cond_wait(&event->cond, &event->mutex);
  } else if (!event->signalled && timeoutMs > 0) {
    // Computed once, before the loop, so spurious wake-ups do not lengthen the total wait.
    const timespec deadline = DeadlineAfter(timeoutMs);
    while (!event->signalled) {
      if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT) break;
    }
  }
  // The flag decides, not the result of the timed wait, so a Set that lands just as time runs out
  // still counts. Clearing it before unlocking keeps a second waiter from taking the same
  // auto-reset signal.
  const bool signalled = event->signalled;
  if (signalled && !event->manualReset) event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return signalled;
}

}  // namespace platform
}  // namespace kvlink
