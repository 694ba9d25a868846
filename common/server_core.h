// What the typed-frame and plain-frame servers share: the engine, following the peer that
// connected last (each earlier one read to its end first), pausing a connection whose bytes the
// server cannot take yet, receiving a spanning frame's bytes straight into the server's memory,
// and the lock under which a delivery is read. A server holds one as a member and implements
// ServerIntake: its own frame rules and what it does with a frame.
// See docs/internals.md, The server core: follow queue and drain.
#ifndef KVLINK_COMMON_SERVER_CORE_H_
#define KVLINK_COMMON_SERVER_CORE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "boundary/kvlink.h"
#include "common/frame_common.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "transport/messenger.h"

namespace kvlink {

// What one delivery did to a server's intake.
enum class IntakeOutcome {
  kTaken,      // every byte was taken; whole frames went to the host
  kStalled,    // a frame's memory cannot be had yet: the bytes are kept and the peer is paused
  kMalformed,  // the stream cannot be trusted: everything held is dropped
  kNoMemory,   // the server cannot hold the frame: everything held is dropped and the peer closed
};

// The core's contract with a server. The core calls every hook on the thread that runs the
// engine's cycle (its worker, or a host thread leading it), or on a thread that delivers by hand,
// with the core's lock held; none of them may call the engine. The interface cannot name that
// lock, so each server's overrides say REQUIRES(core_.lock()).
class ServerIntake {
 public:
  // Runs delivered bytes (in the engine's buffer, or the caller's) through the intake.
  virtual IntakeOutcome ReadFrames(const unsigned char* data, int32_t length) = 0;
  // Where the followed peer's next bytes may land directly: the rest of a frame whose memory
  // the server holds. False when they go through ReadFrames.
  virtual bool NextTarget(unsigned char** destination, int32_t* capacity) = 0;
  // How many bytes the engine's buffer takes in the next receive (ReceiveTarget::bufferLimit):
  // behind a frame of kLargePayload or more, the rest of that frame that no target takes and
  // the next frame's header, so that the next payload, likely as large, lands in its memory
  // rather than being copied there from the buffer; otherwise 0, the whole buffer.
  virtual int32_t BufferLimit() const = 0;
  // Copying a smaller payload costs less than the extra receive a limit may take (under Wine a
  // receive is a round trip to the wineserver, which takes as long as copying about 1 MiB).
  static constexpr int32_t kLargePayload = 512 * 1024;
  // `length` bytes, 1 to `capacity`, landed at the destination NextTarget names (the core
  // checks that before the call).
  virtual IntakeOutcome ReceivedInto(int32_t length, int32_t capacity) = 0;
  // Forgets the unfinished frame: bytes of two peers never make one frame.
  virtual void DropHeld() = 0;
  // How many bytes of an unfinished frame it holds, for the trace of a peer let go.
  virtual int32_t HeldBytesForTrace() const { return 0; }
  // Once no delivery can come (after Stop): what the intake holds goes.
  virtual void CloseIntake() = 0;
  // Tries a stalled intake again; true once it takes bytes again.
  virtual bool RetryIntake() = 0;

 protected:
  ~ServerIntake() = default;
};

class ServerCore {
 public:
  // A connection still open when a newer one arrives is read until nothing has come from it
  // for kQuietMs and nothing of it waits in TCP; meanwhile the newer one waits. Once the
  // oldest waiting connection has waited kDrainLimitMs, every connection before it is read
  // only while its bytes wait in TCP (kFlushLimitMs at most each), then closed. Time the
  // server spends paused by its own intake counts neither as silence nor as waiting.
  static constexpr int32_t kQuietMs = 250;
  static constexpr int32_t kDrainLimitMs = 5000;
  static constexpr int32_t kFlushLimitMs = 250;
  // How often a connection read only for what waits in TCP is looked at again.
  static constexpr int32_t kFlushLookMs = 2;
  // How often intake that cannot take a frame yet is tried again.
  static constexpr int32_t kRetryMs = 20;

  // callback and query are the server's engine callback and receive-target query, and context
  // the server, which every record the engine raises begins with; the two hand each call to
  // HandleEvent and NextTargetFor.
  ServerCore(ServerIntake* intake, EventCallback callback, ReceiveTargetQuery query, void* context)
      : intake_(intake), callback_(callback), targetQuery_(query), context_(context) {
    leadersLeft_.Create(platform::ResetMode::kAuto);
  }
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Makes the engine and starts it. Fails, leaving the server as it was, when called on the
  // worker, while started, or when the engine cannot listen. workerStackBytes as
  // SetWorkerStackBytes takes it: 0 for a worker that runs the host's code.
  KvResult Start(uint16_t port, std::size_t workerStackBytes = 0)
      EXCLUDES(reassemblyLock_, runningEngineLock_);
  // Ends the worker, then the engine, then closes the intake; E_FAIL on the worker, which
  // cannot wait for itself.
  KvResult Stop() EXCLUDES(reassemblyLock_, runningEngineLock_);
  // Whether Start would be refused before it touches anything.
  bool Refused() EXCLUDES(runningEngineLock_) {
    if (CalledOnWorker()) return true;
    platform::MutexLock poke(&runningEngineLock_);
    return engineStarted_;
  }
  // The host gave memory back: a stalled intake is tried again by the engine's cycle at once,
  // not at its next retry. Any thread, holding none of the server's locks.
  void RetryStalledIntake() EXCLUDES(runningEngineLock_);
  // Runs the engine's cycle on the calling host thread until until(context) says it is done,
  // Stop begins, or the worker takes the cycle back (COstSimpleThdHelper::LeadCycles); false,
  // having run nothing, when the engine does not run or another thread leads. Any host thread,
  // holding none of the server's locks.
  bool Lead(int (*until)(void*), void* context, int spinMicros) EXCLUDES(runningEngineLock_);
  // Whether the engine's worker is running the cycle now; any host thread.
  bool WorkerInCycle() EXCLUDES(runningEngineLock_);
  // Ends the wait of a leading host thread, so that it looks at its condition again; any
  // thread, under any of the server's locks.
  void WakeLeader();

  // One engine event for this server; the callback's result.
  int32_t HandleEvent(ConnectionId id, int32_t event, void* record) EXCLUDES(reassemblyLock_);
  // Names the intake's target for the followed peer's next receive; none for another peer.
  void NextTargetFor(ConnectionId id, ReceiveTarget* target) EXCLUDES(reassemblyLock_);

  // Guards the intake and everything the core follows; taken after the engine's locks.
  // Const, so that a server's const hooks can name it in their REQUIRES.
  platform::RecursiveMutex& lock() const RETURN_CAPABILITY(reassemblyLock_) {
    return reassemblyLock_;
  }
  // The server's trace, which its Start configures; the engine writes its own events to it.
  trace::Tracer& trace() { return trace_; }
  // A frame of the followed peer went to the host.
  void CountFrame() REQUIRES(reassemblyLock_) { ++connectionFrames_; }
  // Where the delivery being read began in the followed peer's stream.
  int64_t DeliveryPosition() const REQUIRES(reassemblyLock_) { return deliveryStart_; }

 private:
  friend class ServerCoreTestPeer;
  using Clock = std::chrono::steady_clock;

  // What an event decided for the engine, done once reassemblyLock is left: the engine's
  // locks come before the server's.
  struct EngineSteps {
    ConnectionId close = -1;
    ConnectionId resume = -1;
    int32_t timerMs = -1;
  };

  bool CalledOnWorker() EXCLUDES(reassemblyLock_);
  void OnConnected(ConnectionId id) EXCLUDES(reassemblyLock_);
  void OnEnded(ConnectionId id) EXCLUDES(reassemblyLock_);
  void OnTimer() EXCLUDES(reassemblyLock_);
  // One delivery, in the engine's buffer (into false) or at the intake's own target.
  int32_t Reassemble(ConnectionId id, const unsigned char* data, int32_t length, bool into)
      EXCLUDES(reassemblyLock_);
  // Bytes received at the intake's target: anything but its next bytes is malformed. Called
  // under reassemblyLock_.
  IntakeOutcome ReceivedIntoTarget(const unsigned char* data, int32_t length)
      REQUIRES(reassemblyLock_);
  // The next waiting connection becomes the current one; the caller holds reassemblyLock.
  void FollowNext(Clock::time_point now, EngineSteps* steps) REQUIRES(reassemblyLock_);
  // The drain's clock: steady time less the time the intake kept the current connection
  // paused. The caller holds reassemblyLock, as for the next two.
  Clock::time_point LiveNow(Clock::time_point now) const REQUIRES(reassemblyLock_);
  void SetStalled(bool stalled, Clock::time_point now) REQUIRES(reassemblyLock_);
  // The oldest waiting connection has waited kDrainLimitMs of the drain's clock.
  bool Overdue(Clock::time_point live) const REQUIRES(reassemblyLock_);
  // When the timer is next needed, or -1; the caller holds reassemblyLock.
  int32_t NextTimerMs(Clock::time_point now) const REQUIRES(reassemblyLock_);
  // Takes the engine under reassemblyLock_, then makes its calls without it.
  void Apply(const EngineSteps& steps) EXCLUDES(reassemblyLock_);
  // One peer.released line: what the connection brought and why it goes.
  void TraceRelease(ConnectionId id, const char* why, int32_t error) REQUIRES(reassemblyLock_);

  ServerIntake* const intake_;
  const EventCallback callback_;
  const ReceiveTargetQuery targetQuery_;
  void* const context_;
  // Start's and Stop's alone (the host thread that starts and stops the server).
  std::unique_ptr<COstMessenger> messenger_;
  mutable platform::RecursiveMutex reassemblyLock_;
  // The connection read now; guarded by reassemblyLock_.
  ConnectionId currentConnection_ GUARDED_BY(reassemblyLock_) = -1;
  // The same engine for calls made on its worker: cleared only once the engine is gone,
  // whereas `messenger_` is already null while the engine is destroyed. Guarded by
  // reassemblyLock_; callers copy it under the lock and call the engine once they left it,
  // since the engine's locks come before the server's.
  COstMessenger* engine_ GUARDED_BY(reassemblyLock_) = nullptr;
  // Set by a successful Start, cleared by Stop; guarded by runningEngineLock_, so that Refused may
  // be asked from any host thread.
  bool engineStarted_ GUARDED_BY(runningEngineLock_) = false;
  // Deliveries are taken from a successful Start until Stop; guarded by reassemblyLock_.
  bool intakeOpen_ GUARDED_BY(reassemblyLock_) = false;
  // A connection accepted after the current one, paused until its turn, and when it came by
  // the drain's clock.
  struct Waiter {
    ConnectionId id;
    Clock::time_point since;
  };
  // In accept order; guarded by reassemblyLock_, as is everything down to stalledHint_.
  std::deque<Waiter> waiting_ GUARDED_BY(reassemblyLock_);
  // By the drain's clock: the current connection's last bytes and when it was followed.
  Clock::time_point lastArrival_ GUARDED_BY(reassemblyLock_);
  Clock::time_point followedAt_ GUARDED_BY(reassemblyLock_);
  // The current connection is paused because the server cannot take a frame yet.
  bool stalled_ GUARDED_BY(reassemblyLock_) = false;
  // Time spent stalled before the present stall, and when the present one began.
  Clock::duration stalledTotal_ GUARDED_BY(reassemblyLock_){};
  Clock::time_point stallBegan_ GUARDED_BY(reassemblyLock_);
  // stalled_ as host threads may read it without the lock, to poke only when it helps.
  std::atomic<bool> stalledHint_{false};
  // The running engine for RetryStalledIntake, which host threads call while Stop may end the
  // engine; guarded by runningEngineLock_, which is taken after the server's locks and before the
  // engine's timer lock alone.
  platform::RecursiveMutex runningEngineLock_ ACQUIRED_AFTER(reassemblyLock_);
  COstMessenger* runningEngine_ GUARDED_BY(runningEngineLock_) = nullptr;
  // Host threads inside Lead; guarded by runningEngineLock_. Stop frees the engine only once it is
  // 0.
  int32_t leaders_ GUARDED_BY(runningEngineLock_) = 0;
  std::atomic<int32_t> leadersHint_{0};  // leaders_ as WakeLeader reads it without the lock
  platform::Event leadersLeft_;          // auto reset: set when leaders_ falls to 0
  trace::Tracer trace_;
  // What the followed peer brought, for the trace.
  int64_t connectionBytes_ GUARDED_BY(reassemblyLock_) = 0;
  int64_t connectionFrames_ GUARDED_BY(reassemblyLock_) = 0;
  int64_t deliveryStart_ GUARDED_BY(reassemblyLock_) = 0;
};

}  // namespace kvlink

#endif  // KVLINK_COMMON_SERVER_CORE_H_
