/*
 * Asks the C run-time's heap to shrink, and promises no particular result.
 */
#include "platform/heap.h"

#include <malloc.h>

namespace kvlink {
namespace platform {

void ReturnFreeHeapMemory() {
  _heapmin();
}

bool HeapReturnsEveryFreePage() {
  return false;
}

}  // namespace platform
}  // namespace kvlink
