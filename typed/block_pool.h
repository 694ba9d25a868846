// Data blocks and the pool that recycles them, first in, first out.
#ifndef KVLINK_TYPED_BLOCK_POOL_H_
#define KVLINK_TYPED_BLOCK_POOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/mutex.h"

namespace kvlink {

// One frame's payload; the data area is always kDataSize bytes.
struct DataBlock {
  static constexpr int32_t kDataSize = 1048576;

  int32_t sequence = -1;
  int32_t length = 0;
  std::unique_ptr<unsigned char[]> data;
};

// The free blocks of one server. Every operation takes the pool's lock.
class BlockPool {
 public:
  static constexpr int kBatchSize = 100;

  BlockPool() = default;
  ~BlockPool() { FreeAll(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Makes kBatchSize blocks, appending each as it is made; false at the first that cannot be
  // made, keeping those already appended.
  bool Fill();
  bool IsEmpty();
  // Removes the front block; the pool must not be empty.
  DataBlock* TakeFront();
  void GiveBack(DataBlock* block);
  // Frees every block in the pool.
  void FreeAll();
  std::size_t Count();

 private:
  platform::RecursiveMutex poolLock;
  std::deque<DataBlock*> blocks;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_BLOCK_POOL_H_
