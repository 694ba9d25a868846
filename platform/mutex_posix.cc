#include "platform/mutex.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace kvlink {
namespace platform {

namespace {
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
  pthread_mutex_lock(AsMutex(storage_));
}

void RecursiveMutex::Unlock() {
  pthread_mutex_unlock(AsMutex(storage_));
}

}  // namespace platform
}  // namespace kvlink
