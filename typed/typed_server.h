// The typed-frame server: reassembles the current peer's stream into frames and files each in
// channel 0 or 1 under the channel's next sequence number, for the host to Read.
#ifndef KVLINK_TYPED_TYPED_SERVER_H_
#define KVLINK_TYPED_TYPED_SERVER_H_

#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"
#include "platform/mutex.h"
#include "transport/messenger.h"
#include "typed/block_pool.h"
#include "typed/sequenced_queue.h"

namespace kvlink {

class CKvQVPIPEServer final : public IKvQVPIPEServer {
 public:
  static constexpr int32_t kBufferSize = 8294400;
  // Reading number n gives back the block of number n - kReleaseDistance.
  static constexpr int32_t kReleaseDistance = 20;

  CKvQVPIPEServer() = default;
  // Factory objects are never freed; one made directly also frees the blocks still queued.
  ~CKvQVPIPEServer();
  CKvQVPIPEServer(const CKvQVPIPEServer&) = delete;
  CKvQVPIPEServer& operator=(const CKvQVPIPEServer&) = delete;

  KvResult KVLINK_CALL Start(uint16_t port) override;
  KvResult KVLINK_CALL Reset() override;
  // Waits without limit until frame `sequence` of `channel` is filed. Fails, writing nothing,
  // for a channel other than 0 or 1, a null pointer, or a number already released.
  KvResult KVLINK_CALL Read(int32_t channel, int32_t sequence, void* destination,
                            int32_t* length) override;
  KvResult KVLINK_CALL Clear() override { return Reset(); }
  KvResult KVLINK_CALL Stop() override;

  // The engine's callback; public so that tests and fuzzers can deliver bytes directly.
  static int32_t HandleEngineEvent(ConnectionId id, int32_t event, void* record);

 private:
  friend class TypedServerTestPeer;

  // Appends delivered bytes and files every complete frame; E_FAIL on a malformed frame
  // (everything held is dropped) or when a block cannot be had (the frame stays held).
  KvResult Reassemble(const unsigned char* data, int32_t length);
  KvResult ConsumeHeldFrames();
  KvResult FileFrame(const unsigned char* frame);
  SequencedQueue* QueueFor(int32_t channel);

  std::unique_ptr<COstMessenger> messenger;
  std::unique_ptr<unsigned char[]> reassemblyBuffer;
  int32_t heldBytes = 0;
  const int32_t bufferSize = kBufferSize;
  uint32_t nextSequence1 = 0;
  uint32_t nextSequence0 = 0;
  SequencedQueue channel1Queue;
  SequencedQueue channel0Queue;
  BlockPool pool;
  platform::RecursiveMutex reassemblyLock;
  ConnectionId currentConnection = -1;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_TYPED_SERVER_H_
