#include "platform/mutex.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

#include "platform/thread.h"

namespace kvlink {
namespace platform {

namespace {
constexpr int kLockSpinAttempts = 100;  // about 5 us of pause instructions

pthread_mutex_t* AsMutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
}  // namespace

RecursiveMutex::RecursiveMutex() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "mutex storage too small");
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t* mutex = new (storage_) pthread_mutex_t;
  if (pthread_mutex_init(mutex, &attributes) != 0) std::abort();  // only fails on exhaustion
  pthread_mutexattr_destroy(&attributes);
}

RecursiveMutex::~RecursiveMutex() {
  pthread_mutex_destroy(AsMutex(storage_));
}

void RecursiveMutex::Lock() {
  // The library holds its locks for microseconds: waiting one out costs less than sleeping,
  // which takes a futex call on each side and a wake-up.
  for (int attempt = 0; attempt < kLockSpinAttempts; ++attempt) {
    if (pthread_mutex_trylock(AsMutex(storage_)) == 0) return;
    CpuRelax();
  }
  pthread_mutex_lock(AsMutex(storage_));
}

void RecursiveMutex::Unlock() {
  pthread_mutex_unlock(AsMutex(storage_));
}

}  // namespace platform
}  // namespace kvlink
