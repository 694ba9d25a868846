// The C run-time's heap: memory freed in small pieces stays with the process until the heap
// hands it back.
#ifndef KVLINK_PLATFORM_HEAP_H_
#define KVLINK_PLATFORM_HEAP_H_

namespace kvlink {
namespace platform {

// Gives the heap's free pages back to the system (malloc_trim with glibc, _heapmin with
// msvcrt); memory in use is not touched.
void ReturnFreeHeapMemory();
// Whether ReturnFreeHeapMemory hands back every free page (glibc), or only asks the heap,
// which decides for itself what it decommits (msvcrt, and Wine's heap beneath it).
bool HeapReturnsEveryFreePage();

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_HEAP_H_
