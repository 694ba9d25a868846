// The filed frames of one channel by sequence number, with one waiting reader.
#ifndef KVLINK_TYPED_SEQUENCED_QUEUE_H_
#define KVLINK_TYPED_SEQUENCED_QUEUE_H_

#include <cstdint>
#include <map>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "typed/block_pool.h"

namespace kvlink {

// Numbers compare as unsigned 32-bit values throughout. The queue never makes or frees a block.
class SequencedQueue {
 public:
  SequencedQueue();
  SequencedQueue(const SequencedQueue&) = delete;
  SequencedQueue& operator=(const SequencedQueue&) = delete;

  // Files the block under its sequence; false (block not filed) when the number is taken.
  // Wakes the waiting reader when the number is at or above the one it waits for.
  bool Put(DataBlock* block);
  DataBlock* Take(uint32_t sequence);
  DataBlock* Find(uint32_t sequence);
  bool Contains(uint32_t sequence);
  // Returns the block filed under sequence, waiting without limit until a number at or above
  // it is filed. Null when it is missing after the wake, or was filed and taken out already.
  DataBlock* WaitFind(uint32_t sequence);
  // Empties the queue, returning its blocks in ascending order; a waiting reader keeps waiting.
  std::vector<DataBlock*> Drain();

 private:
  friend class SequencedQueueTestPeer;

  platform::RecursiveMutex queueLock;
  std::map<uint32_t, DataBlock*> entries;
  platform::Event arrivalEvent;
  int32_t wantedSequence = -1;
  int32_t waiting = 0;
  // One past the highest number filed since the queue was last drained: a missing number
  // below it was filed and taken out again, so waiting for it would never end.
  uint32_t filedEnd = 0;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_SEQUENCED_QUEUE_H_
