// What the typed-frame and plain-frame clients share: the engine, the server's address, the
// connection, and sending a frame's parts in engine-sized pieces straight from the caller's bytes.
// See docs/internals.md, Group commit.
#ifndef KVLINK_COMMON_CLIENT_CORE_H_
#define KVLINK_COMMON_CLIENT_CORE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "boundary/kvlink.h"
#include "common/frame_common.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "transport/messenger.h"

namespace kvlink {

// The engine takes and delivers at most one typed payload at once.
static_assert(COstMessenger::kReceiveBufferSize == KVLINK_MAX_PAYLOAD,
              "one engine piece is one largest typed payload");

// What a client takes from whoever makes it: its engine, its time-out, and the two calls that
// hand its writes to the engine. The factories' clients take Engine(); a client made in the
// process may be given another.
class ClientLink {
 public:
  static constexpr int32_t kTimeoutMs = 10000;

  // The engine itself, and a time-out of kTimeoutMs.
  static ClientLink& Engine();

  // A new engine for Open to start; null when none could be made.
  virtual std::unique_ptr<COstMessenger> MakeEngine();
  // The time-out of Connect, and of each frame, asked as the frame joins the queue, under the
  // queue's lock.
  virtual int32_t TimeoutMs() { return kTimeoutMs; }
  // As the engine's ShareSegments.
  virtual int32_t ShareSegments(COstMessenger* engine, ConnectionId id, int32_t writeBytes);
  // One piece, as the spans of the caller's parts that cover it, answered as the engine's
  // gather send answers: the bytes sent, or below 0 a failure, with `written` then saying how
  // many bytes went out before it (the client sets it to 0 first).
  virtual int32_t SendPiece(COstMessenger* engine, ConnectionId id, const platform::SendSpan* spans,
                            int32_t count, int32_t timeoutMs, int32_t* written);

 protected:
  ~ClientLink() = default;
};

class ClientCore {
 public:
  static constexpr int32_t kMaxFrameSize = kLargestFrame;
  static constexpr int32_t kMaxPiece = COstMessenger::kReceiveBufferSize;
  static constexpr int32_t kTimeoutMs = ClientLink::kTimeoutMs;
  static constexpr uint16_t kDefaultPort = 80;

  explicit ClientCore(ClientLink& link = ClientLink::Engine()) : link_(link) {}
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // A second Open on a running engine only points the next Connect at the new address.
  KvResult Open(const char* address, uint16_t port) EXCLUDES(sendLock_, engineLock_);
  // Closes the client's previous connection, then opens a new one.
  KvResult Connect() EXCLUDES(sendLock_, queueLock_);
  // Closes the connection; a frame in progress on another thread ends at once with E_FAIL.
  KvResult Disconnect() EXCLUDES(engineLock_, queueLock_);
  // Ends a frame in progress (it fails), waits for it, then stops and releases the engine; the
  // connection fields stay.
  void Close() EXCLUDES(sendLock_, engineLock_, queueLock_);

  // Sends one frame, the bytes of `parts` in order, without copying them: the engine takes
  // them in pieces of at most kMaxPiece bytes of the frame. The frame fails once the
  // connection has moved no byte for the time-out, counted from the call or from the last byte
  // that moved, whichever is later; it goes on however long it takes while bytes move. Before
  // Open, or after Close, E_FAIL; never connected, S_OK with nothing sent. A frame that fails
  // part way, or runs out of time, closes its connection, so no torn frame is followed by more.
  // Frames that other threads hand over while one is being written go out together in the
  // next gather write (group commit), each call with its own frame's result: S_OK for a frame
  // wholly written before a failure, E_FAIL for the frame it cut and those behind. A call
  // returns once the write that holds its frame is done.
  static constexpr int32_t kMaxFrameParts = 3;
  KvResult SendFrame(const platform::SendSpan* parts, int32_t count)
      EXCLUDES(sendLock_, queueLock_);

  // The client's trace, which its Open configures; the engine writes its own events to it.
  trace::Tracer& trace() { return trace_; }
  // Passes a host call's result on; a failure first waits a moment for its trace lines, since
  // the host may end the process on it. Called holding none of the client's locks.
  KvResult Traced(KvResult result) {
    if (result != S_OK) trace_.Flush();
    return result;
  }
  ConnectionId connection() const { return connectionId; }

 private:
  using Clock = std::chrono::steady_clock;
  struct PendingFrame;

  static int32_t ClientEventCallback(ConnectionId id, int32_t event, void* record);
  // One client.connection-ended line: the server's side ended the connection.
  void TraceEnded(ConnectionId id, int32_t error) const;

  // Puts `frame` at the tail of the queue, leading when no other thread writes or has been
  // handed the lead. Called under queueLock_.
  void JoinQueueLocked(PendingFrame* frame) REQUIRES(queueLock_);
  // Waits, letting go of queueLock_ meanwhile, until the frame is finished or handed the lead;
  // false when its time-out passed while it was queued (it is then out of the queue, unsent).
  // Spins first, then sleeps on `wake`, which it creates only then.
  bool AwaitTurnLocked(PendingFrame* frame, platform::Event* wake) REQUIRES(queueLock_);
  // Takes a frame that is still queued out of the queue. Called under queueLock_.
  void UnlinkLocked(PendingFrame* frame) REQUIRES(queueLock_);
  // Writes the batch at the head of the queue, `self` first, then hands the lead to the
  // oldest frame still waiting, if any.
  void LeadBatch(PendingFrame* self) EXCLUDES(sendLock_, queueLock_);
  // Takes one batch from the head of the queue, writes it and finishes its frames. Called
  // under sendLock_ and queueLock_, which it lets go while it writes.
  void WriteBatchLocked() REQUIRES(sendLock_, queueLock_);
  struct Batch;
  // Takes whole frames from the head of the queue into `batch`, as many as one gather write
  // takes, and fails unsent those whose time-out passed while they waited. Called under
  // queueLock_.
  void TakeBatchLocked(Batch* batch, Clock::time_point now) REQUIRES(queueLock_);
  // Writes the batch's frames; the bytes that went out, with `result` E_FAIL when the write
  // failed (nothing goes out before Connect). Called under sendLock_ without queueLock_.
  int32_t WriteBatch(const Batch& batch, KvResult* result) REQUIRES(sendLock_);
  // Gives each frame of the batch its result: S_OK when it went out whole before a failure.
  // Called under queueLock_.
  void FinishBatchLocked(const Batch& batch, KvResult result, int32_t sent) REQUIRES(queueLock_);
  // Notes how long the write begun at `start` took, for the refill wait and the spinners.
  // Called under queueLock_.
  void NoteWriteLocked(int32_t frames, Clock::time_point start) REQUIRES(queueLock_);
  // Writes `parts` (the whole frames of `batch`) in pieces, while no frame not wholly out has
  // gone its time-out without progress; the bytes that went out, with `failed` set when the
  // write failed or ran out of time (its connection is then closed). Bounded by progress, not
  // by the frames' length: while bytes move it goes on. A time-out of 0 goes to the engine as
  // it is (1 ms without progress), one below 0 sets no limit. Called under sendLock_.
  int32_t WriteFrames(const platform::SendSpan* parts, int32_t count, const Batch& batch,
                      bool* failed) REQUIRES(sendLock_);
  // The window the engine may wait without progress for the piece at `offset`: that of the
  // earliest StallDeadline among the frames not wholly out, 0 when one of them has a time-out
  // of 0, below 0 when none has a limit. False when that deadline has passed, with `longest`
  // the longest time-out among them.
  bool PieceWindow(const Batch& batch, int32_t offset, Clock::time_point start, int32_t* window,
                   int32_t* longest) const;
  // Closes the connection behind a frame torn after `sent` bytes, which the receiver would
  // misread, and sets `failed`; returns `sent`. Called under sendLock_.
  int32_t TearFrame(ConnectionId id, int32_t sent, bool* failed) REQUIRES(sendLock_);
  // When the frame fails for want of progress: its time-out after its call or after the last
  // byte the connection moved, whichever is later.
  Clock::time_point StallDeadline(const PendingFrame& frame) const;
  Clock::time_point LastProgress() const;
  void NoteProgress(Clock::time_point at);
  // Waits, without queueLock_, until as many frames are queued as the last batch held, when
  // that batch answered other callers moments ago: they come back with their next frame
  // within microseconds, and a batch written without them would hold one or two frames.
  // The wait lasts kRefillMicroseconds, or half the last write where writes take longer
  // (under Wine a send is a round trip to the wineserver), kRefillMaxMicroseconds at most.
  // Called under sendLock_ and queueLock_.
  void AwaitRefillLocked() REQUIRES(sendLock_, queueLock_);
  static constexpr int kRefillMicroseconds = 20;
  static constexpr int kRefillMaxMicroseconds = 200;
  // Fails every frame still queued, unsent. Called under queueLock_.
  void FailQueuedLocked() REQUIRES(queueLock_);
  // Gives a frame its result and wakes its caller. Called under queueLock_; a member, not
  // static, so that the analysis can name that lock.
  void FinishLocked(PendingFrame* frame, KvResult result) REQUIRES(queueLock_);
  // Spins a moment, without the lock, until the frame is finished or handed the lead.
  void SpinUntilSettled(const PendingFrame* frame) const;
  static constexpr int kSpinMicroseconds = 50;
  // One look of a spin that ends at `end`: a pause, and on every 64th look the clock and, while
  // writes take longer than a spin, a yield of the core, since the write then waits on other
  // threads (under Wine the wineserver's) that a spinner would keep from running. False once
  // `end` has passed.
  bool KeepSpinning(int round, Clock::time_point end) const;

  // Locks, in this order: sendLock_, then engineLock_; queueLock_ inside sendLock_ or alone,
  // never around another client lock. The leader holds sendLock_ while it writes, so
  // Disconnect and the first step of Close take engineLock_ alone, to end it rather than wait.
  // Changed under both locks; read under either. The analysis cannot say "either": it checks
  // sendLock_, and the readers under engineLock_ alone go through EngineUnderEngineLock.
  std::unique_ptr<COstMessenger> messenger GUARDED_BY(sendLock_);
  std::string serverAddress GUARDED_BY(sendLock_);
  uint16_t serverPort GUARDED_BY(sendLock_) = kDefaultPort;
  ClientLink& link_;
  std::atomic<ConnectionId> connectionId{0};
  std::atomic<bool> connected{false};
  // When the connection last moved a byte, as far as the writes show; written under sendLock_,
  // read by waiting callers without it.
  std::atomic<Clock::rep> lastProgress_{Clock::time_point::min().time_since_epoch().count()};
  // Serialises writes, and keeps Open, Connect and Close from changing the engine under one.
  platform::RecursiveMutex sendLock_;
  // Keeps the engine alive for Disconnect and Close's first step.
  platform::RecursiveMutex engineLock_ ACQUIRED_AFTER(sendLock_);
  // Exception to the analysis: `messenger` read under engineLock_ alone, which is sound
  // because every change of it holds engineLock_ too, but GUARDED_BY names sendLock_ only.
  COstMessenger* EngineUnderEngineLock() REQUIRES(engineLock_) NO_THREAD_SAFETY_ANALYSIS {
    return messenger.get();
  }
  bool engineStarted_ GUARDED_BY(sendLock_) = false;
  // Frames handed over and not yet taken by a leader, oldest first; they live on their
  // callers' stacks, which wait until the frame is finished.
  platform::RecursiveMutex queueLock_ ACQUIRED_AFTER(sendLock_);
  PendingFrame* queueHead_ GUARDED_BY(queueLock_) = nullptr;
  PendingFrame* queueTail_ GUARDED_BY(queueLock_) = nullptr;
  // Changed under queueLock_; read without it while a batch waits to fill.
  std::atomic<int32_t> queued_{0};
  int32_t lastBatchFrames_ GUARDED_BY(queueLock_) = 0;
  Clock::time_point lastBatchEnd_ GUARDED_BY(queueLock_);
  Clock::duration lastWriteTime_ GUARDED_BY(queueLock_){};
  // Whether writes outlast a spin: set after kWriteStreak slower writes in a row, cleared after
  // as many faster ones. Changed under queueLock_; read by spinners without it.
  std::atomic<bool> slowWrites_{false};
  static constexpr int32_t kWriteStreak = 4;
  // In a row: slower (> 0) or faster (< 0).
  int32_t writeStreak_ GUARDED_BY(queueLock_) = 0;
  // Writes left before the engine looks at the send queue again (ShareSegments).
  int32_t writesToShareLook_ GUARDED_BY(sendLock_) = 0;
  // Whether a thread writes, or has been handed the lead; new frames then wait in the queue.
  bool leading_ GUARDED_BY(queueLock_) = false;
  trace::Tracer trace_;
};

}  // namespace kvlink

#endif  // KVLINK_COMMON_CLIENT_CORE_H_
