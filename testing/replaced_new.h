// The global operator new and delete of a test program that watches or fails its allocations.
// Exactly one file of the program includes this and defines WatchedAllocate: every operator new
// asks it for the block (null is a failed allocation), and every delete hands the block to free.
#ifndef KVLINK_TESTING_REPLACED_NEW_H_
#define KVLINK_TESTING_REPLACED_NEW_H_

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kvlink {
namespace testing_support {

// The program's own: a block of size bytes from malloc, or null.
void* WatchedAllocate(std::size_t size);

// Out of line, so that the compiler does not pair a visible malloc with a visible free
// through operator new and delete and warn of a mismatch.
[[gnu::noinline]] inline void WatchedRelease(void* block) {
  std::free(block);
}

}  // namespace testing_support
}  // namespace kvlink

void* operator new(std::size_t size) {
  void* block = kvlink::testing_support::WatchedAllocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) {
  void* block = kvlink::testing_support::WatchedAllocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kvlink::testing_support::WatchedAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kvlink::testing_support::WatchedAllocate(size);
}
void operator delete(void* block) noexcept {
  kvlink::testing_support::WatchedRelease(block);
}
void operator delete[](void* block) noexcept {
  kvlink::testing_support::WatchedRelease(block);
}
void operator delete(void* block, std::size_t) noexcept {
  kvlink::testing_support::WatchedRelease(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  kvlink::testing_support::WatchedRelease(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  kvlink::testing_support::WatchedRelease(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  kvlink::testing_support::WatchedRelease(block);
}

#endif  // KVLINK_TESTING_REPLACED_NEW_H_
