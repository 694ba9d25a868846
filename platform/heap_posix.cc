#include "platform/heap.h"

// Any C library header defines __GLIBC__ with glibc.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kvlink {
namespace platform {

void ReturnFreeHeapMemory() {
#if defined(__GLIBC__)
  // Every arena, and free pages inside the heap too, not only its top.
  malloc_trim(0);
#endif
}

bool HeapReturnsEveryFreePage() {
#if defined(__GLIBC__)
  return true;
#else
  return false;
#endif
}

}  // namespace platform
}  // namespace kvlink
