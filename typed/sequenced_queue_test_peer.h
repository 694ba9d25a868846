// Test access to a SequencedQueue's waiter bookkeeping.
#ifndef KVLINK_TYPED_SEQUENCED_QUEUE_TEST_PEER_H_
#define KVLINK_TYPED_SEQUENCED_QUEUE_TEST_PEER_H_

#include <cstdint>

#include "platform/mutex.h"
#include "typed/sequenced_queue.h"

namespace kvlink {

// Reads the waiter's bookkeeping under the queue's lock.
class SequencedQueueTestPeer {
 public:
  static int32_t wanted(SequencedQueue& queue) {
    platform::MutexLock hold(&queue.queueLock);
    return queue.wantedSequence;
  }
  static int32_t waiting(SequencedQueue& queue) {
    platform::MutexLock hold(&queue.queueLock);
    return queue.waiting;
  }
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_SEQUENCED_QUEUE_TEST_PEER_H_
