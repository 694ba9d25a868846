// Recursive lock: a critical section on Windows, a recursive pthread mutex elsewhere.
#ifndef KVLINK_PLATFORM_MUTEX_H_
#define KVLINK_PLATFORM_MUTEX_H_

#include "platform/thread_annotations.h"

namespace kvlink {
namespace platform {

// Thinly wraps a Win32 critical section or a recursive pthread mutex.
// The owning thread may lock it again; each Lock needs its own Unlock.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex();
  ~RecursiveMutex();

  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();

 private:
  // Large enough for CRITICAL_SECTION (40 bytes) and pthread_mutex_t (40 bytes) on x86-64;
  // each backend checks the size at compile time, so no allocation is needed.
  alignas(8) unsigned char storage_[64];
};

// Holds a RecursiveMutex for the lifetime of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(RecursiveMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() RELEASE() { mutex_->Unlock(); }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  RecursiveMutex* const mutex_;
};

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_MUTEX_H_
