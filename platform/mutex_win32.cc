/*
 * Maps the recursive lock straight onto a Windows critical section, which its owning thread may
 * enter again, built inside the object's own storage.
 */
#include "platform/mutex.h"

#include <windows.h>

#include <new>

namespace kvlink {
namespace platform {

namespace {
CRITICAL_SECTION* AsSection(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}
}  // namespace

RecursiveMutex::RecursiveMutex() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(storage_), "critical section storage too small");
  // Placement new begins the section's lifetime in storage_; it must stay at that address until
  // the destructor deletes it.
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

RecursiveMutex::~RecursiveMutex() {
  DeleteCriticalSection(AsSection(storage_));
}

void RecursiveMutex::Lock() {
  EnterCriticalSection(AsSection(storage_));
}

void RecursiveMutex::Unlock() {
  LeaveCriticalSection(AsSection(storage_));
}

}  // namespace platform
}  // namespace kvlink
