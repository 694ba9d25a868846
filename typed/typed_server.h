// The typed-frame server: takes the current peer's stream frame by frame and files each in
// channel 0 or 1 under the channel's next sequence number, for the host to Read.
// See docs/internals.md, The typed intake, and A typed Read.
#ifndef KVLINK_TYPED_TYPED_SERVER_H_
#define KVLINK_TYPED_TYPED_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "boundary/kvlink.h"
#include "common/server_core.h"
#include "platform/thread_annotations.h"
#include "typed/block_pool.h"
#include "typed/sequenced_queue.h"
#include "typed/typed_frame.h"

namespace kvlink {

class CKvQVPIPEServer final : public IKvQVPIPEServer, private ServerIntake {
 public:
  // The largest whole frame the stream may carry (a sender's buffer); a larger one is malformed.
  static constexpr int32_t kLargestFrame = kvlink::kLargestFrame;
  // Reading number n gives back the block of number n - kReleaseDistance.
  static constexpr int32_t kReleaseDistance = 20;
  // What a frame not yet released holds beyond its block's data area: the block's header, the
  // allocator's headers and the channel's queue entry (a queued 16-byte frame measured 113
  // resident bytes on Linux, 144 committed under Wine).
  static constexpr std::size_t kFrameOverheadBytes = 128;
  // The most that frames not yet released may hold before intake waits for the host's reads.
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;
  // Read at each Start; its text is what ParseMaxBytes takes.
  static constexpr const char* kMaxBytesVariable = "KVLINK_TYPED_SERVER_MAX_BYTES";
  // What a host reading both channels in order keeps of the smallest frames: frame 0 and the
  // 20 last read of each channel. A bound that holds no frame beyond it would stall such a
  // host until Reset, so Start refuses a bound of this or less.
  static constexpr uint64_t kInOrderBytes =
      2 * (kReleaseDistance + 1) *
      (uint64_t{BlockPool::kSmallestCapacity} + uint64_t{kFrameOverheadBytes});
  // The most whole frames of one channel gathered before they are filed together: one lock and
  // one wake per batch, and a fixed few kilobytes however many frames a delivery carries.
  static constexpr std::size_t kFilingBatch = 256;
  // How long a Read whose frame has not come watches the worker's cycle before it asks for it:
  // a frame the worker is receiving comes within it, and is not worth a hand-over.
  static constexpr int kReadSpinMicros = 50;
  // A Read that waits within this long of the last filing is inside a stream: the worker is
  // busy receiving it, and leading would put the receive and the reader's copy on one thread.
  static constexpr int kStreamGapMicros = 200;
  // How long such a Read waits before it looks again whether the stream has ended.
  static constexpr int kStreamLookMs = 1;

  // A positive decimal count of bytes, optionally followed by K, M or G (binary multiples);
  // fallback for anything else: none, empty, zero, a sign, other characters, or overflow.
  static uint64_t ParseMaxBytes(const char* text, uint64_t fallback);

  // Its frames' blocks are made by `allocate`; the factory takes the default.
  explicit CKvQVPIPEServer(BlockPool::Allocate allocate = &BlockPool::AllocateBlock)
      : pool(allocate) {}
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
  // The engine's receive-target query: the rest of a payload goes straight into its block.
  static void QueryReceiveTarget(ConnectionId id, ReceiveTarget* target);

 private:
  friend class TypedServerTestPeer;
  // What a whole header says about its frame.
  struct FrameShape {
    int32_t whole;          // the frame's bytes, magic to terminator
    int32_t payloadLength;  // bytes at kPayloadOffset
    uint8_t type;
    bool filed;  // type 0 or 1 with a payload a block holds; others are consumed unfiled
  };
  // What a waiting Read does before it blocks: a short look, then the engine's cycle.
  class LeadingWait;

  // The intake (ServerIntake). ReadFrames files every frame a delivery completes, stalled or
  // malformed alike, before it returns.
  IntakeOutcome ReadFrames(const unsigned char* data, int32_t length) override
      REQUIRES(core_.lock());
  // The rest of the unfinished frame's payload, once its block is taken.
  bool NextTarget(unsigned char** destination, int32_t* capacity) override REQUIRES(core_.lock());
  int32_t BufferLimit() const override REQUIRES(core_.lock());
  IntakeOutcome ReceivedInto(int32_t length, int32_t capacity) override REQUIRES(core_.lock());
  // Forgets the unfinished frame and every kept byte; its block goes back to the pool.
  void DropHeld() override REQUIRES(core_.lock());
  int32_t HeldBytesForTrace() const override REQUIRES(core_.lock()) { return HeldBytes(); }
  // Once no callback can come: the unfinished frame goes.
  void CloseIntake() override REQUIRES(core_.lock()) { DropHeld(); }
  // Tries the stalled frame's block again and runs the kept bytes through; true once nothing
  // waits for a block.
  bool RetryIntake() override REQUIRES(core_.lock());

  IntakeOutcome ReadFramesUnfiled(const unsigned char* data, int32_t length) REQUIRES(core_.lock());
  // Runs bytes through the unfinished frame; *taken falls short of length only when stalled.
  IntakeOutcome Consume(const unsigned char* data, int32_t length, int32_t* taken)
      REQUIRES(core_.lock());
  // Consume's steps, each from data + *at, which they move past the bytes they take. A frame
  // whose header lies whole in the delivery: filed straight from it when it is whole too, else
  // held from its header on.
  IntakeOutcome BeginFrame(const unsigned char* data, int32_t length, int32_t* at)
      REQUIRES(core_.lock());
  // The bytes of a header begun in an earlier delivery; once whole, its shape is read.
  IntakeOutcome TakeHeader(const unsigned char* data, int32_t length, int32_t* at)
      REQUIRES(core_.lock());
  // The bytes behind a held header, into the frame's block, which it takes first; files the
  // frame once its last byte came. kStalled when no block can be had.
  IntakeOutcome TakeFrameBytes(const unsigned char* data, int32_t length, int32_t* at)
      REQUIRES(core_.lock());
  // Keeps bytes that cannot be taken yet behind the unfinished frame: kStalled, or kMalformed
  // once they would hold more than a frame may.
  IntakeOutcome Keep(const unsigned char* data, int32_t length) REQUIRES(core_.lock());
  // Numbers the frame and gathers it for its channel's next batch.
  void FileFrame(DataBlock* block, uint8_t type) REQUIRES(core_.lock());
  // Files the gathered frames of each channel, each channel under one hold of its queue's lock.
  void FileGathered() REQUIRES(core_.lock());
  void FileGathered(int32_t channel) REQUIRES(core_.lock());
  // A block for a frame's payload; null past the bound or when none can be made.
  DataBlock* TakeBlock(int32_t length) REQUIRES(core_.lock());
  // The unfinished frame's header is whole and filed, and its block could not be had.
  bool Stalled() const REQUIRES(core_.lock());
  int32_t HeldBytes() const REQUIRES(core_.lock());
  // Whether a frame has begun to come; takes the reassembly lock.
  bool FrameUnderway() EXCLUDES(core_.lock());
  // Whether the last two filings were each less than kStreamGapMicros after the one before;
  // no lock.
  bool FramesStreaming() const;
  SequencedQueue* QueueFor(int32_t channel);
  // One stream.malformed line: which rule the header at `header` broke (`available` of its
  // bytes at hand), at `offset` in this delivery, and how many bytes go with it.
  void TraceMalformed(const unsigned char* header, int32_t available, int32_t offset,
                      int64_t dropped) REQUIRES(core_.lock());
  // A frame of type 2 and up, or with a payload no block holds, is consumed unfiled.
  void TraceRefused(const FrameShape& shape) REQUIRES(core_.lock());

  // The engine, the followed peer and the reassembly lock.
  ServerCore core_{this, &HandleEngineEvent, &QueryReceiveTarget, this};
  // The unfinished frame: how many of its bytes came, its header, and, once the header is
  // whole, its block (null for a frame that is not filed, or while none can be had). Like
  // everything of the intake down to gatheredCount_, guarded by the reassembly lock.
  int32_t frameBytes_ GUARDED_BY(core_.lock()) = 0;
  unsigned char header_[typed_frame::kHeaderSize] GUARDED_BY(core_.lock()) = {};
  FrameShape shape_ GUARDED_BY(core_.lock()){};  // read from header_ once it is whole
  DataBlock* frameBlock_ GUARDED_BY(core_.lock()) = nullptr;
  // Whether the last frame whose header was read carries kLargePayload or more.
  bool lastFrameLarge_ GUARDED_BY(core_.lock()) = false;
  // Bytes behind an unfinished frame whose block could not be had, taken on the next delivery.
  std::vector<unsigned char> kept_ GUARDED_BY(core_.lock());
  // The bound this Start read.
  uint64_t maxBytes_ GUARDED_BY(core_.lock()) = kDefaultMaxBytes;
  // Intake waits for the host's reads (the bound) or for memory (a refill of the pool); each
  // traced once, until a block is had again.
  bool boundReached_ GUARDED_BY(core_.lock()) = false;
  bool refillStalled_ GUARDED_BY(core_.lock()) = false;
  // The next number of each channel; Reset sets both back to 0.
  uint32_t nextSequence1 GUARDED_BY(core_.lock()) = 0;
  uint32_t nextSequence0 GUARDED_BY(core_.lock()) = 0;
  // Whole frames numbered but not yet filed, per channel; empty whenever the lock is free.
  DataBlock* gathered_[2][kFilingBatch] GUARDED_BY(core_.lock()) = {};
  std::size_t gatheredCount_[2] GUARDED_BY(core_.lock()) = {0, 0};
  // When frames were last filed, in steady-clock ticks; written by the cycle's owner.
  std::atomic<int64_t> lastFiledTicks_{0};
  // How long before that the filing before it was; written by the cycle's owner.
  std::atomic<int64_t> lastFilingGapTicks_{0};
  SequencedQueue channel1Queue;
  SequencedQueue channel0Queue;
  BlockPool pool;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_TYPED_SERVER_H_
