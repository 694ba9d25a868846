// See docs/internals.md, The typed intake, and A typed Read.
#include "typed/typed_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "boundary/factory.h"
#include "platform/environment.h"

namespace kvlink {

using platform::MutexLock;

namespace {

// False for a frame the stream cannot be trusted behind: the reader does not search for the
// next frame then.
template <typename Shape>
bool ReadShape(const unsigned char* bytes, Shape* shape) {
  const typed_frame::HeaderView frame(bytes);
  if (!frame.WellFormed(CKvQVPIPEServer::kLargestFrame)) return false;
  const int32_t payloadLength = frame.payloadLength();
  shape->whole = static_cast<int32_t>(frame.wholeLength());
  shape->payloadLength = payloadLength;
  shape->type = frame.type();
  shape->filed = shape->type <= 1 && payloadLength <= DataBlock::kMaxLength;
  return true;
}

}  // namespace

// Runs on the reading host thread, registered as the channel's reader and holding no lock: the
// frame is filed by whoever runs the engine's cycle, which from the hand-over on is this thread.
class CKvQVPIPEServer::LeadingWait final : public SequencedQueue::WaitHelper {
 public:
  LeadingWait(CKvQVPIPEServer* server, SequencedQueue* queue, uint32_t sequence)
      : server_(server), queue_(queue), sequence_(sequence) {}

  int BlockLimitMs(uint32_t wakes) override {
    wakes_ = wakes;
    // A frame under way is the worker's to finish: taking its cycle over would cost a hand-over
    // per frame of a stream of large frames and save no wake-up.
    if (server_->FrameUnderway()) return platform::kWaitForever;
    // Inside a stream the worker that runs the cycle files the next frame soon; looked at again
    // once the stream may be over. A free cycle is taken at once: nobody else would receive.
    if (server_->FramesStreaming() && server_->core_.WorkerInCycle()) return kStreamLookMs;
    // Another reader's leading, or an engine that does not run, leaves the wait to the queue.
    server_->core_.Lead(&LeadingWait::Until, this, kReadSpinMicros);
    return platform::kWaitForever;
  }

 private:
  static int Until(void* self) {
    const LeadingWait* wait = static_cast<LeadingWait*>(self);
    if (wait->queue_->Wakes() == wait->wakes_) return COstMessenger::kLeadOn;
    // Frames behind this one, whole or begun, are a stream: the worker takes it on at once.
    return wait->queue_->FiledAfter(wait->sequence_) || wait->server_->FrameUnderway()
               ? COstMessenger::kLeadDoneStreaming
               : COstMessenger::kLeadDone;
  }

  CKvQVPIPEServer* const server_;
  SequencedQueue* const queue_;
  const uint32_t sequence_;
  uint32_t wakes_ = 0;
};

bool CKvQVPIPEServer::FramesStreaming() const {
  const int64_t gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::microseconds(kStreamGapMicros))
                          .count();
  const int64_t since = std::chrono::steady_clock::now().time_since_epoch().count() -
                        lastFiledTicks_.load(std::memory_order_relaxed);
  // A paced sender's frames, filed further apart than the gap, are no stream: right after each
  // filing they would look like one, and each frame would cost a hand-over.
  return since < gap && lastFilingGapTicks_.load(std::memory_order_relaxed) < gap;
}

bool CKvQVPIPEServer::FrameUnderway() {
  MutexLock hold(&core_.lock());
  return HeldBytes() > 0;
}

SequencedQueue* CKvQVPIPEServer::QueueFor(int32_t channel) {
  if (channel == 0) return &channel0Queue;
  if (channel == 1) return &channel1Queue;
  return nullptr;
}

CKvQVPIPEServer::~CKvQVPIPEServer() {
  Stop();   // no callback runs after this
  Reset();  // the queued blocks go back to the pool, which frees them
}

uint64_t CKvQVPIPEServer::ParseMaxBytes(const char* text, uint64_t fallback) {
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  int shift = 0;
  if (*text == 'K') shift = 10;
  if (*text == 'M') shift = 20;
  if (*text == 'G') shift = 30;
  if (shift != 0) ++text;
  if (*text != '\0' || value == 0 || value > (UINT64_MAX >> shift)) return fallback;
  return value << shift;
}

KvResult KVLINK_CALL CKvQVPIPEServer::Start(uint16_t port) {
  // A refused Start changes nothing, the bound included.
  if (core_.Refused()) return E_FAIL;
  core_.trace().ConfigureServer("typed-server", port);
  std::string text;
  const bool set = platform::GetEnvironmentText(kMaxBytesVariable, &text);
  const uint64_t bound = set ? ParseMaxBytes(text.c_str(), kDefaultMaxBytes) : kDefaultMaxBytes;
  if (bound <= kInOrderBytes) return E_FAIL;
  {
    MutexLock hold(&core_.lock());
    maxBytes_ = bound;
  }
  // Hosts read on their own threads: the worker runs none of their code.
  return core_.Start(port, COstMessenger::kLibraryWorkerStackBytes);
}

KvResult KVLINK_CALL CKvQVPIPEServer::Reset() {
  {
    MutexLock hold(&core_.lock());
    for (DataBlock* block : channel1Queue.Drain())
      pool.GiveBack(block);
    for (DataBlock* block : channel0Queue.Drain())
      pool.GiveBack(block);
    nextSequence1 = 0;
    nextSequence0 = 0;
  }
  // A reader that leads the engine's cycle goes back to waiting on its queue.
  channel1Queue.Interrupt();
  channel0Queue.Interrupt();
  core_.WakeLeader();
  core_.RetryStalledIntake();  // outside the reassembly lock: the engine's locks come first
  return S_OK;
}

KvResult KVLINK_CALL CKvQVPIPEServer::Read(int32_t channel, int32_t sequence, void* destination,
                                           int32_t* length) {
  SequencedQueue* queue = QueueFor(channel);
  if (queue == nullptr || destination == nullptr || length == nullptr) return E_FAIL;
  const uint32_t number = static_cast<uint32_t>(sequence);
  LeadingWait lead(this, queue, number);
  // Held while it is copied: a Reset or Clear meanwhile leaves the block to this Read.
  SequencedQueue::Hold hold;
  const DataBlock* block = queue->WaitFind(number, &lead, &hold);
  if (block == nullptr) return E_FAIL;
  std::memcpy(destination, block->data(), static_cast<std::size_t>(block->length));
  *length = block->length;
  // Numbers wrap: the frame 20 back of n is n - 20 modulo 2^32, and frame 0 stays until Reset.
  const uint32_t released = number - static_cast<uint32_t>(kReleaseDistance);
  const SequencedQueue::HoldEnd end = queue->EndHold(&hold, released != 0, released);
  if (end.removed != nullptr || end.released != nullptr) {
    if (end.removed != nullptr) pool.GiveBack(end.removed);
    if (end.released != nullptr) pool.GiveBack(end.released);
    core_.RetryStalledIntake();
  }
  return S_OK;
}

KvResult KVLINK_CALL CKvQVPIPEServer::Stop() {
  const KvResult stopped = core_.Stop();
  if (stopped == S_OK) pool.FreeAll();
  return stopped;
}

int32_t CKvQVPIPEServer::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  return static_cast<CKvQVPIPEServer*>(*static_cast<void**>(record))
      ->core_.HandleEvent(id, event, record);
}

void CKvQVPIPEServer::QueryReceiveTarget(ConnectionId id, ReceiveTarget* target) {
  static_cast<CKvQVPIPEServer*>(target->context)->core_.NextTargetFor(id, target);
}

bool CKvQVPIPEServer::Stalled() const {
  return frameBytes_ >= typed_frame::kHeaderSize && shape_.filed && frameBlock_ == nullptr;
}

bool CKvQVPIPEServer::RetryIntake() {
  if (Stalled()) {
    frameBlock_ = TakeBlock(shape_.payloadLength);
    if (frameBlock_ == nullptr) return false;
  }
  // The kept bytes go through as a delivery of nothing would take them.
  if (!kept_.empty()) ReadFrames(nullptr, 0);
  return !Stalled();
}

bool CKvQVPIPEServer::NextTarget(unsigned char** destination, int32_t* capacity) {
  // Kept bytes come before anything newer, and only a block takes bytes directly.
  if (frameBlock_ == nullptr || !kept_.empty()) return false;
  const int32_t offset = frameBytes_ - typed_frame::kPayloadOffset;
  if (offset < 0 || offset >= shape_.payloadLength) return false;
  *destination = frameBlock_->data() + offset;
  *capacity = shape_.payloadLength - offset;
  return true;
}

int32_t CKvQVPIPEServer::BufferLimit() const {
  constexpr int32_t kHeader = typed_frame::kHeaderSize;
  // Kept bytes go through the buffer first, as much of them as a delivery brings.
  if (!lastFrameLarge_ || !kept_.empty()) return 0;
  if (frameBytes_ < kHeader) return kHeader - frameBytes_;
  // What of this frame its block does not take (the terminator, or all that is left of a
  // frame that is not filed), then the next header.
  const int32_t payloadEnd = typed_frame::kPayloadOffset + shape_.payloadLength;
  const int32_t direct =
      frameBlock_ != nullptr && frameBytes_ < payloadEnd ? payloadEnd - frameBytes_ : 0;
  return shape_.whole - frameBytes_ - direct + kHeader;
}

IntakeOutcome CKvQVPIPEServer::ReceivedInto(int32_t length, int32_t /*capacity*/) {
  // The terminator lies outside the target, so the frame completes in a later delivery.
  frameBytes_ += length;
  return IntakeOutcome::kTaken;
}

DataBlock* CKvQVPIPEServer::TakeBlock(int32_t length) {
  // Checked before the frame is taken, so one frame may take the total past the bound.
  const uint64_t held = pool.ChargedBytes(kFrameOverheadBytes);
  if (held >= maxBytes_) {
    if (!boundReached_)
      KVLINK_TRACE_EVENT(core_.trace(), "memory.bound-reached", "held=%llu bound=%llu",
                         static_cast<unsigned long long>(held),
                         static_cast<unsigned long long>(maxBytes_));
    boundReached_ = true;
    return nullptr;
  }
  DataBlock* block = pool.Take(length);
  if (block == nullptr) {
    if (!refillStalled_)
      KVLINK_TRACE_EVENT(core_.trace(), "refill.stalled", "held=%llu payload=%d",
                         static_cast<unsigned long long>(held), length);
    refillStalled_ = true;
    return nullptr;
  }
  if (boundReached_)
    KVLINK_TRACE_EVENT(core_.trace(), "memory.resumed", "held=%llu bound=%llu",
                       static_cast<unsigned long long>(held),
                       static_cast<unsigned long long>(maxBytes_));
  if (refillStalled_)
    KVLINK_TRACE_EVENT(core_.trace(), "refill.ended", "held=%llu",
                       static_cast<unsigned long long>(held));
  boundReached_ = refillStalled_ = false;
  return block;
}

int32_t CKvQVPIPEServer::HeldBytes() const {
  return frameBytes_ + static_cast<int32_t>(kept_.size());
}

void CKvQVPIPEServer::DropHeld() {
  if (frameBlock_ != nullptr) pool.GiveBack(frameBlock_);
  frameBlock_ = nullptr;
  frameBytes_ = 0;
  lastFrameLarge_ = false;
  shape_ = FrameShape{};
  std::vector<unsigned char>().swap(kept_);
}

IntakeOutcome CKvQVPIPEServer::ReadFrames(const unsigned char* data, int32_t length) {
  const IntakeOutcome outcome = ReadFramesUnfiled(data, length);
  // Filed before the lock is left, stalled or malformed alike: the host reads what came whole.
  FileGathered();
  return outcome;
}

IntakeOutcome CKvQVPIPEServer::ReadFramesUnfiled(const unsigned char* data, int32_t length) {
  if (!kept_.empty()) {
    // The bytes kept behind a frame whose block could not be had go first.
    std::vector<unsigned char> replay;
    replay.swap(kept_);
    int32_t taken = 0;
    const int32_t count = static_cast<int32_t>(replay.size());
    const IntakeOutcome outcome = Consume(replay.data(), count, &taken);
    // Malformed: this delivery goes with everything held.
    if (outcome == IntakeOutcome::kMalformed) return outcome;
    if (outcome == IntakeOutcome::kStalled) {
      try {
        kept_.assign(replay.begin() + taken, replay.end());
      } catch (...) {
        DropHeld();
        return IntakeOutcome::kMalformed;
      }
      return Keep(data, length);
    }
  }
  int32_t taken = 0;
  const IntakeOutcome outcome = Consume(data, length, &taken);
  if (outcome == IntakeOutcome::kStalled) return Keep(data + taken, length - taken);
  return outcome;
}

IntakeOutcome CKvQVPIPEServer::Keep(const unsigned char* data, int32_t length) {
  if (length <= 0) return IntakeOutcome::kStalled;
  // Held bytes stay within what one frame may take; past that the stream is dropped as
  // malformed rather than taken out of step.
  if (int64_t{HeldBytes()} + length > kLargestFrame) {
    KVLINK_TRACE_EVENT(core_.trace(), "stream.malformed",
                       "rule=kept-beyond-largest-frame bytes=%lld position=%lld",
                       static_cast<long long>(HeldBytes()) + length,
                       static_cast<long long>(core_.DeliveryPosition()));
    DropHeld();
    return IntakeOutcome::kMalformed;
  }
  try {
    kept_.insert(kept_.end(), data, data + length);
  } catch (...) {
    DropHeld();
    return IntakeOutcome::kMalformed;
  }
  return IntakeOutcome::kStalled;
}

IntakeOutcome CKvQVPIPEServer::Consume(const unsigned char* data, int32_t length, int32_t* taken) {
  int32_t at = 0;
  IntakeOutcome outcome = IntakeOutcome::kTaken;
  while (at < length && outcome == IntakeOutcome::kTaken) {
    if (frameBytes_ == 0 && length - at >= typed_frame::kHeaderSize) {
      outcome = BeginFrame(data, length, &at);
    } else if (frameBytes_ < typed_frame::kHeaderSize) {
      outcome = TakeHeader(data, length, &at);
    } else {
      outcome = TakeFrameBytes(data, length, &at);
    }
  }
  *taken = outcome == IntakeOutcome::kMalformed ? length : at;
  return outcome;
}

IntakeOutcome CKvQVPIPEServer::BeginFrame(const unsigned char* data, int32_t length, int32_t* at) {
  constexpr int32_t kHeader = typed_frame::kHeaderSize;
  const unsigned char* const frame = data + *at;
  const int32_t available = length - *at;
  FrameShape shape{};
  if (!ReadShape(frame, &shape)) {
    if (core_.trace().on()) TraceMalformed(frame, available, *at, available);
    DropHeld();
    return IntakeOutcome::kMalformed;
  }
  lastFrameLarge_ = shape.payloadLength >= kLargePayload;
  if (!shape.filed && core_.trace().on()) TraceRefused(shape);
  const bool whole = shape.whole <= available;
  if (whole && !shape.filed) {
    *at += shape.whole;
    return IntakeOutcome::kTaken;
  }
  if (whole) {
    // A whole frame is filed straight from the delivery.
    DataBlock* block = TakeBlock(shape.payloadLength);
    if (block != nullptr) {
      std::memcpy(block->data(), frame + typed_frame::kPayloadOffset,
                  static_cast<std::size_t>(shape.payloadLength));
      block->length = shape.payloadLength;
      FileFrame(block, shape.type);
      *at += shape.whole;
      return IntakeOutcome::kTaken;
    }
  }
  // Held from its header on, with the shape already read.
  std::memcpy(header_, frame, kHeader);
  shape_ = shape;
  frameBytes_ = kHeader;
  *at += kHeader;
  // A whole frame without a block stalls now; a part takes its block before the next receive.
  return whole ? IntakeOutcome::kStalled : TakeFrameBytes(data, length, at);
}

IntakeOutcome CKvQVPIPEServer::TakeHeader(const unsigned char* data, int32_t length, int32_t* at) {
  constexpr int32_t kHeader = typed_frame::kHeaderSize;
  const int32_t part = std::min(kHeader - frameBytes_, length - *at);
  std::memcpy(header_ + frameBytes_, data + *at, static_cast<std::size_t>(part));
  frameBytes_ += part;
  *at += part;
  if (frameBytes_ < kHeader) return IntakeOutcome::kTaken;
  // Read once, when the header is whole; every later step goes by shape_.
  if (!ReadShape(header_, &shape_)) {
    if (core_.trace().on()) TraceMalformed(header_, kHeader, *at - kHeader, length - *at + kHeader);
    DropHeld();
    return IntakeOutcome::kMalformed;
  }
  lastFrameLarge_ = shape_.payloadLength >= kLargePayload;
  if (!shape_.filed && core_.trace().on()) TraceRefused(shape_);
  return TakeFrameBytes(data, length, at);
}

IntakeOutcome CKvQVPIPEServer::TakeFrameBytes(const unsigned char* data, int32_t length,
                                              int32_t* at) {
  if (shape_.filed && frameBlock_ == nullptr) {
    frameBlock_ = TakeBlock(shape_.payloadLength);
    // The header is held, the rest waits for a block.
    if (frameBlock_ == nullptr) return IntakeOutcome::kStalled;
  }
  // The frame's bytes as they arrive: the payload part goes into its block.
  const int32_t part = std::min(shape_.whole - frameBytes_, length - *at);
  if (frameBlock_ != nullptr) {
    const int32_t offset = frameBytes_ - typed_frame::kPayloadOffset;
    const int32_t copied = std::min(part, shape_.payloadLength - offset);
    if (copied > 0) {
      std::memcpy(frameBlock_->data() + offset, data + *at, static_cast<std::size_t>(copied));
    }
  }
  frameBytes_ += part;
  *at += part;
  if (frameBytes_ < shape_.whole) return IntakeOutcome::kTaken;
  if (frameBlock_ != nullptr) {
    frameBlock_->length = shape_.payloadLength;
    FileFrame(frameBlock_, shape_.type);
  }
  frameBlock_ = nullptr;
  frameBytes_ = 0;
  shape_ = FrameShape{};
  return IntakeOutcome::kTaken;
}

void CKvQVPIPEServer::FileFrame(DataBlock* block, uint8_t type) {
  uint32_t& counter = type == 0 ? nextSequence0 : nextSequence1;
  block->sequence = static_cast<int32_t>(counter);
  ++counter;
  core_.CountFrame();
  const int32_t channel = type == 0 ? 0 : 1;
  gathered_[channel][gatheredCount_[channel]++] = block;
  if (gatheredCount_[channel] == kFilingBatch) FileGathered(channel);
}

void CKvQVPIPEServer::FileGathered() {
  FileGathered(0);
  FileGathered(1);
}

void CKvQVPIPEServer::FileGathered(int32_t channel) {
  const std::size_t count = gatheredCount_[channel];
  if (count == 0) return;
  gatheredCount_[channel] = 0;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  lastFilingGapTicks_.store(now - lastFiledTicks_.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
  lastFiledTicks_.store(now, std::memory_order_relaxed);
  DataBlock** blocks = gathered_[channel];
  SequencedQueue* queue = QueueFor(channel);
  // A number still filed (frame 0 after 2^32 frames) keeps its block; ours goes back.
  const std::size_t refused = queue->PutAll(blocks, count);
  for (std::size_t i = 0; i < refused; ++i)
    pool.GiveBack(blocks[i]);
}

void CKvQVPIPEServer::TraceMalformed(const unsigned char* header, int32_t available, int32_t offset,
                                     int64_t dropped) {
  const int32_t shown = std::min<int32_t>(available, typed_frame::kHeaderSize);
  char hex[2 * typed_frame::kHeaderSize + 1];
  trace::HexBytes(header, static_cast<std::size_t>(shown), hex, sizeof hex);
  const typed_frame::HeaderView frame(header);
  const char* rule = "lengths";  // frameLength and payloadLength disagree
  if (frame.magic() != FrameMagic) {
    rule = "magic";
  } else if (frame.frameLength() >= typed_frame::kFrameLengthBias && frame.payloadLength() >= 0 &&
             frame.payloadLength() <= frame.frameLength() - typed_frame::kFrameLengthBias) {
    rule = "largest-frame";
  }
  KVLINK_TRACE_EVENT(core_.trace(), "stream.malformed",
                     "rule=%s bytes=%lld position=%lld header=%s", rule,
                     static_cast<long long>(dropped),
                     static_cast<long long>(core_.DeliveryPosition() + offset), hex);
}

void CKvQVPIPEServer::TraceRefused(const FrameShape& shape) {
  KVLINK_TRACE_EVENT(core_.trace(), "frame.refused", "type=%u payload=%d why=%s",
                     static_cast<unsigned>(shape.type), shape.payloadLength,
                     shape.type > 1 ? "type" : "payload-beyond-block");
}

}  // namespace kvlink

extern "C" KVLINK_API IKvQVPIPEServer* KVLINK_CALL CreateQVPIPEServer(void) {
  return kvlink::NewObject<kvlink::CKvQVPIPEServer, IKvQVPIPEServer>();
}
