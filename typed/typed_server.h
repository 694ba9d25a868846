// The typed-frame server: takes the current peer's stream frame by frame and files each in
// channel 0 or 1 under the channel's next sequence number, for the host to Read.
#ifndef KVLINK_TYPED_TYPED_SERVER_H_
#define KVLINK_TYPED_TYPED_SERVER_H_

#include <cstdint>
#include <vector>

#include "boundary/kvlink.h"
#include "common/server_core.h"
#include "typed/block_pool.h"
#include "typed/sequenced_queue.h"
#include "typed/typed_frame.h"

namespace kvlink {

class CKvQVPIPEServer final : public IKvQVPIPEServer {
 public:
  // The largest whole frame the stream may carry (a sender's buffer); a larger one is malformed.
  static constexpr int32_t kLargestFrame = kvlink::kLargestFrame;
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
  friend class ServerCore<CKvQVPIPEServer>;

  // Files every frame a delivery completes; E_FAIL on a malformed frame (everything held is
  // dropped) or when a block cannot be had (the bytes are kept).
  KvResult ReadFrames(const unsigned char* data, int32_t length);
  // Runs bytes through the unfinished frame; *taken falls short of length only when a frame's
  // block cannot be had.
  KvResult Consume(const unsigned char* data, int32_t length, int32_t* taken);
  // Keeps bytes that cannot be taken yet behind the unfinished frame; E_FAIL either way.
  KvResult Keep(const unsigned char* data, int32_t length);
  void FileFrame(DataBlock* block, uint8_t type);
  // Forgets the unfinished frame and every kept byte; its block goes back to the pool.
  void DropHeld();
  // Once no callback can come: the unfinished frame goes.
  void CloseIntake() { DropHeld(); }
  bool Stalled() const;
  int32_t HeldBytes() const;
  SequencedQueue* QueueFor(int32_t channel);

  // The engine, the followed peer and the reassembly lock.
  ServerCore<CKvQVPIPEServer> core_{this};
  // The unfinished frame: how many of its bytes came, its header, and, once the header is
  // whole, its block (null for a frame that is not filed, or while none can be had).
  int32_t frameBytes_ = 0;
  unsigned char header_[typed_frame::kHeaderSize] = {};
  DataBlock* frameBlock_ = nullptr;
  // Bytes behind an unfinished frame whose block could not be had, taken on the next delivery.
  std::vector<unsigned char> kept_;
  uint32_t nextSequence1 = 0;
  uint32_t nextSequence0 = 0;
  SequencedQueue channel1Queue;
  SequencedQueue channel0Queue;
  BlockPool pool;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_TYPED_SERVER_H_
