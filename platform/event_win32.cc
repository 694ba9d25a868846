#include "platform/event.h"

#include <windows.h>

#include <new>

namespace kvlink {
namespace platform {

namespace {

// A slim lock and condition variable cost no system call while uncontended, where every call
// on an event object does (under Wine, a round trip to the wineserver).
struct SlimEvent {
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  bool manualReset;
  bool signalled;  // guarded by lock
};

SlimEvent* AsEvent(void* handle) {
  return static_cast<SlimEvent*>(handle);
}

}  // namespace

bool Event::Create(ResetMode mode) {
  Close();
  SlimEvent* event = new (std::nothrow) SlimEvent;
  if (event == nullptr) return false;
  InitializeSRWLock(&event->lock);
  InitializeConditionVariable(&event->changed);
  event->manualReset = mode == ResetMode::kManual;
  event->signalled = false;
  handle_ = event;
  return true;
}

void Event::Close() {
  // Neither the lock nor the condition variable holds a system resource.
  delete AsEvent(handle_);
  handle_ = nullptr;
}

void Event::Set() {
  SlimEvent* event = AsEvent(handle_);
  if (event == nullptr) return;
  AcquireSRWLockExclusive(&event->lock);
  event->signalled = true;
  // A manual-reset event releases every waiter; an auto-reset one releases one. Woken under the
  // lock, so a waiter that returns and closes the event finds Set done with it.
  if (event->manualReset) {
    WakeAllConditionVariable(&event->changed);
  } else {
    WakeConditionVariable(&event->changed);
  }
  ReleaseSRWLockExclusive(&event->lock);
}

void Event::Reset() {
  SlimEvent* event = AsEvent(handle_);
  if (event == nullptr) return;
  AcquireSRWLockExclusive(&event->lock);
  event->signalled = false;
  ReleaseSRWLockExclusive(&event->lock);
}

bool Event::Wait(int timeoutMs) {
  SlimEvent* event = AsEvent(handle_);
  if (event == nullptr) return false;
  AcquireSRWLockExclusive(&event->lock);
  if (timeoutMs < 0) {
    while (!event->signalled)
      SleepConditionVariableSRW(&event->changed, &event->lock, INFINITE, 0);
  } else if (!event->signalled && timeoutMs > 0) {
    // Wake-ups may come early or for another waiter: each sleep gets what is left of the bound.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (!event->signalled) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      SleepConditionVariableSRW(&event->changed, &event->lock, static_cast<DWORD>(deadline - now),
                                0);
    }
  }
  const bool signalled = event->signalled;
  if (signalled && !event->manualReset) event->signalled = false;
  ReleaseSRWLockExclusive(&event->lock);
  return signalled;
}

}  // namespace platform
}  // namespace kvlink
