// What the typed-frame and plain-frame servers share: the engine, following the peer that
// connected last (each earlier one read to its end first), pausing a connection whose bytes the
// server cannot take yet, and the lock under which a delivery is read. A server holds one as a
// member and adds its own frame rules and what it does with a frame: ReadFrames, DropHeld,
// CloseIntake, IntakeStalled (it cannot take the next frame yet) and RetryIntake (true once it
// can), which the core calls under reassemblyLock.
#ifndef KVLINK_COMMON_SERVER_CORE_H_
#define KVLINK_COMMON_SERVER_CORE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "boundary/kvlink.h"
#include "common/frame_common.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "transport/messenger.h"

namespace kvlink {

template <typename Server>
class ServerCore {
 public:
  // A connection still open when a newer one arrives is read until nothing has come from it
  // for kQuietMs, or for kDrainLimitMs at most, then closed; meanwhile the newer one waits.
  static constexpr int32_t kQuietMs = 250;
  static constexpr int32_t kDrainLimitMs = 5000;
  // How often intake that cannot take a frame yet is tried again.
  static constexpr int32_t kRetryMs = 20;

  explicit ServerCore(Server* server) : server_(server) {
    leadersLeft_.Create(platform::ResetMode::kAuto);
  }
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Makes the engine and starts it with the server as the callback's context. Fails, leaving
  // the server as it was, when called on the worker, while started, or when the engine cannot
  // listen.
  KvResult Start(uint16_t port);
  // Ends the worker, then the engine, then closes the intake; E_FAIL on the worker, which
  // cannot wait for itself.
  KvResult Stop();
  // Whether Start would be refused before it touches anything.
  bool Refused() const { return CalledOnWorker() || engineStarted_; }
  // The host gave memory back: a stalled intake is tried again on the worker at once, not at
  // its next retry. Any thread, holding none of the server's locks.
  void Poke();
  // Runs the engine's cycle on the calling host thread until until(context) says it is done or
  // Stop begins (COstSimpleThdHelper::LeadCycles); false, having run nothing, when the engine does
  // not run or another thread leads. Any host thread, holding none of the server's locks.
  bool Lead(int (*until)(void*), void* context, int spinMicros);
  // Ends the wait of a leading host thread, so that it looks at its condition again; any
  // thread, under any of the server's locks.
  void WakeLeader();

  // The engine's callback; every event record begins with the server as its context.
  static int32_t HandleEngineEvent(ConnectionId id, int32_t event, void* record);

  std::unique_ptr<COstMessenger> messenger;
  platform::RecursiveMutex reassemblyLock;
  // The connection read now; guarded by reassemblyLock.
  ConnectionId currentConnection = -1;

 private:
  using Clock = std::chrono::steady_clock;

  // What an event decided for the engine, done once reassemblyLock is left: the engine's
  // locks come before the server's.
  struct EngineSteps {
    ConnectionId close = -1;
    ConnectionId resume = -1;
    int32_t timerMs = -1;
  };

  bool CalledOnWorker() const;
  void OnConnected(ConnectionId id);
  void OnEnded(ConnectionId id);
  void OnTimer();
  KvResult Reassemble(ConnectionId id, const unsigned char* data, int32_t length);
  // The next waiting connection becomes the current one; the caller holds reassemblyLock.
  void FollowNext(Clock::time_point now, EngineSteps* steps);
  // When the timer is next needed, or -1; the caller holds reassemblyLock.
  int32_t NextTimerMs(Clock::time_point now) const;
  void Apply(const EngineSteps& steps);

  Server* const server_;
  // The same engine for calls made on its worker: cleared only once the engine is gone,
  // whereas `messenger` is already null while the engine is destroyed.
  COstMessenger* engine_ = nullptr;
  bool engineStarted_ = false;
  // Deliveries are taken from a successful Start until Stop; guarded by reassemblyLock.
  bool intakeOpen_ = false;
  // Connections accepted after the current one, in accept order, each paused until its turn;
  // guarded by reassemblyLock, as are the two times of the current one's drain.
  std::deque<ConnectionId> waiting_;
  Clock::time_point lastArrival_;
  Clock::time_point drainLimit_;
  // The current connection is paused because the server cannot take a frame yet; guarded by
  // reassemblyLock.
  bool stalled_ = false;
  // stalled_ as host threads may read it without the lock, to poke only when it helps.
  std::atomic<bool> stalledHint_{false};
  // The running engine for Poke, which host threads call while Stop may end the engine;
  // guarded by pokeLock_, which is taken after the server's locks and before the engine's
  // timer lock alone.
  platform::RecursiveMutex pokeLock_;
  COstMessenger* pokeEngine_ = nullptr;
  // Host threads inside Lead; guarded by pokeLock_. Stop frees the engine only once it is 0.
  int32_t leaders_ = 0;
  std::atomic<int32_t> leadersHint_{0};  // leaders_ as WakeLeader reads it without the lock
  platform::Event leadersLeft_;          // auto reset: set when leaders_ falls to 0
};

template <typename Server>
KvResult ServerCore<Server>::Start(uint16_t port) {
  // The engine refuses to start twice; refusing here keeps its worker away from the server.
  if (Refused()) return E_FAIL;
  messenger = COstMessenger::Create();
  if (messenger == nullptr) return E_FAIL;
  engine_ = messenger.get();
  {
    platform::MutexLock hold(&reassemblyLock);
    intakeOpen_ = true;  // before the engine runs: its first delivery may come at once
  }
  // Registered before the engine accepts, so that no peer is taken in with nobody told.
  messenger->RegisterHandler(&Server::HandleEngineEvent, server_);
  if (messenger->Start(port) < 0) {
    // The engine made here never ran.
    messenger.reset();
    engine_ = nullptr;
    platform::MutexLock hold(&reassemblyLock);
    intakeOpen_ = false;
    return E_FAIL;
  }
  engineStarted_ = true;
  platform::MutexLock poke(&pokeLock_);
  pokeEngine_ = engine_;
  return S_OK;
}

template <typename Server>
KvResult ServerCore<Server>::Stop() {
  if (CalledOnWorker()) return E_FAIL;
  {
    platform::MutexLock poke(&pokeLock_);
    pokeEngine_ = nullptr;
  }
  // The worker ends while the engine is whole; once it is gone no callback can touch what the
  // server holds.
  if (messenger != nullptr) messenger->Stop();
  // A leading reader saw the stop and left the cycle; it may still be on its way out of Lead.
  for (;;) {
    {
      platform::MutexLock poke(&pokeLock_);
      if (leaders_ == 0) break;
    }
    leadersLeft_.Wait(COstMessenger::kPollTimeoutMs);
  }
  messenger.reset();
  engine_ = nullptr;
  engineStarted_ = false;
  platform::MutexLock hold(&reassemblyLock);
  intakeOpen_ = false;
  waiting_.clear();
  stalled_ = false;
  stalledHint_ = false;
  server_->CloseIntake();
  return S_OK;
}

template <typename Server>
void ServerCore<Server>::Poke() {
  if (!stalledHint_) return;
  platform::MutexLock poke(&pokeLock_);
  if (pokeEngine_ != nullptr) pokeEngine_->ArmTimer(&Server::HandleEngineEvent, server_, 0);
}

template <typename Server>
bool ServerCore<Server>::Lead(int (*until)(void*), void* context, int spinMicros) {
  COstMessenger* engine = nullptr;
  {
    platform::MutexLock poke(&pokeLock_);
    if (pokeEngine_ == nullptr) return false;
    engine = pokeEngine_;
    ++leaders_;
    ++leadersHint_;
  }
  const bool led = engine->LeadCycles(until, context, spinMicros);
  platform::MutexLock poke(&pokeLock_);
  --leadersHint_;
  if (--leaders_ == 0) leadersLeft_.Set();
  return led;
}

template <typename Server>
void ServerCore<Server>::WakeLeader() {
  if (leadersHint_ == 0) return;
  platform::MutexLock poke(&pokeLock_);
  // The leader's own cycle, and the worker's, look at the condition before the next wait.
  if (pokeEngine_ != nullptr && !pokeEngine_->OnCycleThread()) pokeEngine_->WakeLeader();
}

template <typename Server>
bool ServerCore<Server>::CalledOnWorker() const {
  // A wait for the worker made on the worker itself would never end.
  return engine_ != nullptr && engine_->OnWorkerThread();
}

template <typename Server>
int32_t ServerCore<Server>::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  ServerCore& core = static_cast<Server*>(*static_cast<void**>(record))->core_;
  if (event == EventConnected) {
    core.OnConnected(id);
  } else if (event == EventData) {
    const DataInfo* info = static_cast<DataInfo*>(record);
    return core.Reassemble(id, info->data, info->length) < 0 ? -1 : 1;
  } else if (event == EventClosed || event == EventError) {
    core.OnEnded(id);
  } else if (event == EventTimer) {
    core.OnTimer();
  }
  return 1;
}

template <typename Server>
void ServerCore<Server>::OnConnected(ConnectionId id) {
  ConnectionId previous = -1;
  bool queued = false;
  {
    platform::MutexLock hold(&reassemblyLock);
    previous = currentConnection;
    queued = !waiting_.empty();
  }
  // A slot id that comes back names the new connection, and the old one has ended.
  const bool previousOpen =
      previous >= 0 && previous != id && engine_ != nullptr && engine_->IsConnected(previous);
  EngineSteps steps;
  if (previousOpen || queued) {
    // Its bytes wait in TCP until the ones before it are read to their end.
    if (engine_ != nullptr) engine_->PauseReceive(id);
    platform::MutexLock hold(&reassemblyLock);
    if (waiting_.empty()) {
      lastArrival_ = Clock::now();
      drainLimit_ = lastArrival_ + std::chrono::milliseconds(kDrainLimitMs);
    }
    waiting_.push_back(id);
    steps.timerMs = NextTimerMs(Clock::now());
  } else {
    platform::MutexLock hold(&reassemblyLock);
    currentConnection = id;  // the peer that connected last is followed
    stalled_ = false;
    stalledHint_ = false;
    server_->DropHeld();  // bytes of two peers never make one frame
    // Left open and unread, it would keep its slot while its peer's sends still succeed.
    if (previous >= 0 && previous != id) steps.close = previous;
  }
  Apply(steps);
}

template <typename Server>
void ServerCore<Server>::OnEnded(ConnectionId id) {
  EngineSteps steps;
  {
    platform::MutexLock hold(&reassemblyLock);
    if (id == currentConnection && !waiting_.empty()) {
      // Read to its end: what it left half done goes, and the next one is read.
      FollowNext(Clock::now(), &steps);
    } else {
      for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
        if (*at == id) {
          waiting_.erase(at);
          break;
        }
      }
    }
  }
  Apply(steps);
}

template <typename Server>
void ServerCore<Server>::OnTimer() {
  EngineSteps steps;
  {
    platform::MutexLock hold(&reassemblyLock);
    if (stalled_ && intakeOpen_ && server_->RetryIntake()) {
      stalled_ = false;
      stalledHint_ = false;
      steps.resume = currentConnection;
    }
    const Clock::time_point now = Clock::now();
    if (!waiting_.empty()) {
      // Time spent paused by the server itself is not the peer's silence.
      const bool quiet = !stalled_ && now - lastArrival_ >= std::chrono::milliseconds(kQuietMs);
      if (quiet || now >= drainLimit_) {
        steps.close = currentConnection;
        FollowNext(now, &steps);
      }
    }
    steps.timerMs = NextTimerMs(now);
  }
  Apply(steps);
}

template <typename Server>
void ServerCore<Server>::FollowNext(Clock::time_point now, EngineSteps* steps) {
  currentConnection = waiting_.front();
  waiting_.pop_front();
  stalled_ = false;
  stalledHint_ = false;
  server_->DropHeld();
  steps->resume = currentConnection;
  if (!waiting_.empty()) {
    // Each connection gets its own time once it is read, however long it waited.
    lastArrival_ = now;
    drainLimit_ = now + std::chrono::milliseconds(kDrainLimitMs);
  }
}

template <typename Server>
int32_t ServerCore<Server>::NextTimerMs(Clock::time_point now) const {
  int64_t next = -1;
  const auto until = [&](Clock::time_point when) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    const int64_t wait = ms < 0 ? 0 : ms;
    if (next < 0 || wait < next) next = wait;
  };
  if (stalled_) until(now + std::chrono::milliseconds(kRetryMs));
  if (!waiting_.empty()) {
    until(drainLimit_);
    if (!stalled_) until(lastArrival_ + std::chrono::milliseconds(kQuietMs));
  }
  return static_cast<int32_t>(next);
}

template <typename Server>
void ServerCore<Server>::Apply(const EngineSteps& steps) {
  if (engine_ == nullptr) return;
  if (steps.close >= 0) engine_->CloseConnection(steps.close);
  if (steps.resume >= 0) engine_->ResumeReceive(steps.resume);
  if (steps.timerMs >= 0) engine_->ArmTimer(&Server::HandleEngineEvent, server_, steps.timerMs);
}

template <typename Server>
KvResult ServerCore<Server>::Reassemble(ConnectionId id, const unsigned char* data,
                                        int32_t length) {
  KvResult result = S_OK;
  {
    platform::MutexLock hold(&reassemblyLock);
    if (id != currentConnection) return S_OK;  // a peer not followed: ignored, not a failure
    if (!intakeOpen_) return E_FAIL;
    if (!waiting_.empty()) lastArrival_ = Clock::now();
    result = server_->ReadFrames(data, length);
    if (stalled_ || !server_->IntakeStalled()) return result;
  }
  // Only a connection the engine holds can wait in TCP; bytes delivered by hand wait for the
  // next delivery.
  if (engine_ == nullptr || engine_->PauseReceive(id) < 0) return result;
  EngineSteps steps;
  {
    platform::MutexLock hold(&reassemblyLock);
    if (id != currentConnection) return result;
    stalled_ = true;
    stalledHint_ = true;
    steps.timerMs = NextTimerMs(Clock::now());
  }
  Apply(steps);
  return result;
}

}  // namespace kvlink

#endif  // KVLINK_COMMON_SERVER_CORE_H_
