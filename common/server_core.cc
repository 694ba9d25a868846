// See docs/internals.md, The server core: follow queue and drain.
#include "common/server_core.h"

namespace kvlink {

KvResult ServerCore::Start(uint16_t port, std::size_t workerStackBytes) {
  // The engine refuses to start twice; refusing here keeps its worker away from the server.
  if (Refused()) return E_FAIL;
  messenger_ = COstMessenger::Create();
  if (messenger_ == nullptr) return E_FAIL;
  messenger_->SetTracer(&trace_);
  messenger_->SetWorkerStackBytes(workerStackBytes);
  {
    platform::MutexLock hold(&reassemblyLock_);
    engine_ = messenger_.get();
    intakeOpen_ = true;  // before the engine runs: its first delivery may come at once
  }
  // Registered before the engine accepts, so that no peer is taken in with nobody told.
  messenger_->RegisterHandler(callback_, context_);
  messenger_->SetReceiveTargetQuery(targetQuery_);
  if (messenger_->Start(port) < 0) {
    // The engine made here never ran.
    messenger_.reset();
    platform::MutexLock hold(&reassemblyLock_);
    engine_ = nullptr;
    intakeOpen_ = false;
    trace_.Flush();  // the host may end the process on this failure
    return E_FAIL;
  }
  KVLINK_TRACE_EVENT(trace_, "server.started", "listening=%s slots=%d backlog=%d",
                     port > 0 ? "yes" : "no", COstMessenger::kSlotCount,
                     COstMessenger::kListenBacklog);
  platform::MutexLock poke(&runningEngineLock_);
  engineStarted_ = true;
  runningEngine_ = messenger_.get();
  return S_OK;
}

KvResult ServerCore::Stop() {
  if (CalledOnWorker()) return E_FAIL;
  bool wasStarted = false;
  {
    platform::MutexLock poke(&runningEngineLock_);
    wasStarted = engineStarted_;
    runningEngine_ = nullptr;
  }
  // The worker ends while the engine is whole; once it is gone no callback can touch what the
  // server holds.
  if (messenger_ != nullptr) messenger_->Stop();
  // A leading reader saw the stop and left the cycle; it may still be on its way out of Lead.
  for (;;) {
    {
      platform::MutexLock poke(&runningEngineLock_);
      if (leaders_ == 0) break;
    }
    leadersLeft_.Wait(COstMessenger::kPollTimeoutMs);
  }
  messenger_.reset();
  {
    platform::MutexLock poke(&runningEngineLock_);
    engineStarted_ = false;
  }
  platform::MutexLock hold(&reassemblyLock_);
  engine_ = nullptr;
  intakeOpen_ = false;
  waiting_.clear();
  SetStalled(false, Clock::now());
  intake_->CloseIntake();
  if (wasStarted) KVLINK_TRACE_EVENT(trace_, "server.stopped", "%s", "");
  trace_.Flush();
  return S_OK;
}

void ServerCore::RetryStalledIntake() {
  if (!stalledHint_) return;
  platform::MutexLock poke(&runningEngineLock_);
  if (runningEngine_ != nullptr) runningEngine_->ArmTimer(callback_, context_, 0);
}

bool ServerCore::Lead(int (*until)(void*), void* context, int spinMicros) {
  COstMessenger* engine = nullptr;
  {
    platform::MutexLock poke(&runningEngineLock_);
    if (runningEngine_ == nullptr) return false;
    engine = runningEngine_;
    ++leaders_;
    ++leadersHint_;
  }
  const bool led = engine->LeadCycles(until, context, spinMicros);
  platform::MutexLock poke(&runningEngineLock_);
  --leadersHint_;
  if (--leaders_ == 0) leadersLeft_.Set();
  return led;
}

bool ServerCore::WorkerInCycle() {
  platform::MutexLock poke(&runningEngineLock_);
  return runningEngine_ != nullptr && runningEngine_->WorkerInCycle();
}

void ServerCore::WakeLeader() {
  if (leadersHint_ == 0) return;
  platform::MutexLock poke(&runningEngineLock_);
  // The leader's own cycle, and the worker's, look at the condition before the next wait.
  if (runningEngine_ != nullptr && !runningEngine_->OnCycleThread()) runningEngine_->WakeLeader();
}

bool ServerCore::CalledOnWorker() {
  // A wait for the worker made on the worker itself would never end.
  platform::MutexLock hold(&reassemblyLock_);
  return engine_ != nullptr && engine_->OnWorkerThread();
}

int32_t ServerCore::HandleEvent(ConnectionId id, int32_t event, void* record) {
  if (event == EventConnected) {
    KVLINK_TRACE_EVENT(trace_, "peer.accepted", "connection=%d from=%s:%d", id,
                       static_cast<ConnectInfo*>(record)->address,
                       static_cast<ConnectInfo*>(record)->port);
    OnConnected(id);
  } else if (event == EventData || event == EventDataInto) {
    const DataInfo* info = static_cast<DataInfo*>(record);
    return Reassemble(id, info->data, info->length, event == EventDataInto);
  } else if (event == EventClosed || event == EventError) {
    if (trace_.on()) {
      platform::MutexLock hold(&reassemblyLock_);
      TraceRelease(id, event == EventClosed ? "ended" : "reset",
                   static_cast<ErrorInfo*>(record)->errorCode);
    }
    OnEnded(id);
  } else if (event == EventTimer) {
    OnTimer();
  }
  return 1;
}

void ServerCore::NextTargetFor(ConnectionId id, ReceiveTarget* target) {
  platform::MutexLock hold(&reassemblyLock_);
  // Bytes of a peer not followed are ignored, and a stalled intake takes none: both go
  // through the engine's buffer.
  if (id != currentConnection_ || !intakeOpen_ || stalled_) return;
  target->bufferLimit = intake_->BufferLimit();
  unsigned char* destination = nullptr;
  int32_t capacity = 0;
  if (!intake_->NextTarget(&destination, &capacity) || capacity <= 0) return;
  target->destination = destination;
  target->capacity = capacity;
}

void ServerCore::OnConnected(ConnectionId id) {
  ConnectionId previous = -1;
  bool queued = false;
  COstMessenger* engine = nullptr;
  {
    platform::MutexLock hold(&reassemblyLock_);
    previous = currentConnection_;
    queued = !waiting_.empty();
    engine = engine_;
  }
  // A slot id that comes back names the new connection, and the old one has ended.
  const bool previousOpen =
      previous >= 0 && previous != id && engine != nullptr && engine->IsConnected(previous);
  EngineSteps steps;
  if (previousOpen || queued) {
    // Its bytes wait in TCP until the ones before it are read to their end. A connection
    // waits only behind one the engine holds, so the engine is there.
    engine->PauseReceive(id);
    platform::MutexLock hold(&reassemblyLock_);
    const Clock::time_point now = Clock::now();
    const Clock::time_point live = LiveNow(now);
    // The current connection's quiet is timed from when somebody first waits for it.
    if (waiting_.empty()) lastArrival_ = live;
    waiting_.push_back(Waiter{id, live});
    steps.timerMs = NextTimerMs(now);
    KVLINK_TRACE_EVENT(trace_, "peer.queued", "connection=%d behind=%d waiting=%zu", id, previous,
                       waiting_.size());
  } else {
    platform::MutexLock hold(&reassemblyLock_);
    const Clock::time_point now = Clock::now();
    currentConnection_ = id;  // the peer that connected last is followed
    connectionBytes_ = connectionFrames_ = 0;
    KVLINK_TRACE_EVENT(trace_, "peer.followed", "connection=%d", id);
    SetStalled(false, now);
    followedAt_ = LiveNow(now);
    intake_->DropHeld();  // bytes of two peers never make one frame
    // Left open and unread, it would keep its slot while its peer's sends still succeed.
    if (previous >= 0 && previous != id) steps.close = previous;
  }
  Apply(steps);
}

void ServerCore::OnEnded(ConnectionId id) {
  EngineSteps steps;
  {
    platform::MutexLock hold(&reassemblyLock_);
    if (id == currentConnection_ && !waiting_.empty()) {
      // Read to its end: what it left half done goes, and the next one is read.
      FollowNext(Clock::now(), &steps);
      steps.timerMs = NextTimerMs(Clock::now());
    } else {
      for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
        if (at->id == id) {
          waiting_.erase(at);
          break;
        }
      }
    }
  }
  Apply(steps);
}

void ServerCore::OnTimer() {
  EngineSteps steps;
  ConnectionId draining = -1;
  COstMessenger* engine = nullptr;
  {
    platform::MutexLock hold(&reassemblyLock_);
    engine = engine_;
    if (stalled_ && intakeOpen_ && intake_->RetryIntake()) {
      SetStalled(false, Clock::now());
      steps.resume = currentConnection_;
    }
    if (!waiting_.empty() && !stalled_) draining = currentConnection_;
  }
  // Bytes still in TCP were sent before any silence: asked outside the reassembly lock, since
  // the engine's locks come first.
  const int32_t unread = draining >= 0 ? engine->UnreadBytes(draining) : 0;
  {
    platform::MutexLock hold(&reassemblyLock_);
    const Clock::time_point now = Clock::now();
    const Clock::time_point live = LiveNow(now);
    if (draining >= 0 && draining == currentConnection_ && !waiting_.empty() && !stalled_) {
      if (unread > 0) lastArrival_ = live;
      bool done = false;
      const bool overdue = Overdue(live);
      if (overdue) {
        // The newer ones have waited long enough: what it sent whole is read, nothing more.
        const Clock::time_point due =
            waiting_.front().since + std::chrono::milliseconds(kDrainLimitMs);
        const Clock::time_point from = due > followedAt_ ? due : followedAt_;
        done = unread == 0 || live - from >= std::chrono::milliseconds(kFlushLimitMs);
      } else {
        done = unread == 0 && live - lastArrival_ >= std::chrono::milliseconds(kQuietMs);
      }
      if (done) {
        if (trace_.on()) TraceRelease(currentConnection_, overdue ? "cap" : "quiet", 0);
        steps.close = currentConnection_;
        FollowNext(now, &steps);
      }
    }
    steps.timerMs = NextTimerMs(now);
  }
  Apply(steps);
}

void ServerCore::FollowNext(Clock::time_point now, EngineSteps* steps) {
  currentConnection_ = waiting_.front().id;
  waiting_.pop_front();
  connectionBytes_ = connectionFrames_ = 0;
  KVLINK_TRACE_EVENT(trace_, "peer.followed", "connection=%d waiting=%zu", currentConnection_,
                     waiting_.size());
  SetStalled(false, now);
  intake_->DropHeld();
  steps->resume = currentConnection_;
  // Each connection gets its own quiet once it is read, however long it waited.
  lastArrival_ = LiveNow(now);
  followedAt_ = lastArrival_;
}

ServerCore::Clock::time_point ServerCore::LiveNow(Clock::time_point now) const {
  const Clock::duration paused = stalled_ ? stalledTotal_ + (now - stallBegan_) : stalledTotal_;
  return now - paused;
}

void ServerCore::SetStalled(bool stalled, Clock::time_point now) {
  if (stalled != stalled_) {
    if (stalled) {
      stallBegan_ = now;
    } else {
      stalledTotal_ += now - stallBegan_;
    }
  }
  stalled_ = stalled;
  stalledHint_ = stalled;
}

bool ServerCore::Overdue(Clock::time_point live) const {
  return !waiting_.empty() &&
         live - waiting_.front().since >= std::chrono::milliseconds(kDrainLimitMs);
}

int32_t ServerCore::NextTimerMs(Clock::time_point now) const {
  if (stalled_) return kRetryMs;
  if (waiting_.empty()) return -1;
  const Clock::time_point live = LiveNow(now);
  if (Overdue(live)) return kFlushLookMs;
  const Clock::time_point due = waiting_.front().since + std::chrono::milliseconds(kDrainLimitMs);
  const Clock::time_point quiet = lastArrival_ + std::chrono::milliseconds(kQuietMs);
  const int64_t ms =
      std::chrono::ceil<std::chrono::milliseconds>((due < quiet ? due : quiet) - live).count();
  return static_cast<int32_t>(ms < 0 ? 0 : ms);
}

void ServerCore::Apply(const EngineSteps& steps) {
  COstMessenger* engine = nullptr;
  {
    platform::MutexLock hold(&reassemblyLock_);
    engine = engine_;
  }
  if (engine == nullptr) return;
  if (steps.close >= 0) engine->CloseConnection(steps.close);
  if (steps.resume >= 0) engine->ResumeReceive(steps.resume);
  if (steps.timerMs >= 0) engine->ArmTimer(callback_, context_, steps.timerMs);
}

IntakeOutcome ServerCore::ReceivedIntoTarget(const unsigned char* data, int32_t length) {
  unsigned char* expected = nullptr;
  int32_t capacity = 0;
  // Bytes that landed anywhere but the frame's next ones would leave it out of step.
  if (!intake_->NextTarget(&expected, &capacity) || data != expected || length <= 0 ||
      length > capacity) {
    intake_->DropHeld();
    return IntakeOutcome::kMalformed;
  }
  return intake_->ReceivedInto(length, capacity);
}

int32_t ServerCore::Reassemble(ConnectionId id, const unsigned char* data, int32_t length,
                               bool into) {
  IntakeOutcome outcome = IntakeOutcome::kTaken;
  EngineSteps steps;
  COstMessenger* engine = nullptr;
  {
    platform::MutexLock hold(&reassemblyLock_);
    engine = engine_;
    if (id != currentConnection_) return 1;  // a peer not followed: ignored, not a failure
    if (!intakeOpen_) return -1;
    deliveryStart_ = connectionBytes_;
    connectionBytes_ += length;
    outcome = into ? ReceivedIntoTarget(data, length) : intake_->ReadFrames(data, length);
    // Stamped once the intake is done: time the server spends on the bytes is not silence.
    if (!waiting_.empty()) lastArrival_ = LiveNow(Clock::now());
    if (outcome == IntakeOutcome::kTaken) return 1;
    if (outcome == IntakeOutcome::kMalformed) return -1;
    if (outcome == IntakeOutcome::kNoMemory) {
      // A frame the server cannot hold would leave the rest of the stream out of step.
      if (trace_.on()) TraceRelease(id, "no-memory", 0);
      intake_->DropHeld();
      SetStalled(false, Clock::now());
      steps.close = id;
      if (!waiting_.empty()) FollowNext(Clock::now(), &steps);
      steps.timerMs = NextTimerMs(Clock::now());
    } else if (stalled_) {
      return -1;
    }
  }
  if (outcome == IntakeOutcome::kNoMemory) {
    Apply(steps);
    return -1;
  }
  // The connection waits in TCP until the timer's retry takes bytes again; an open intake
  // always has its engine.
  engine->PauseReceive(id);
  {
    platform::MutexLock hold(&reassemblyLock_);
    if (id != currentConnection_) return -1;
    SetStalled(true, Clock::now());
    steps.timerMs = NextTimerMs(Clock::now());
  }
  Apply(steps);
  return -1;
}

void ServerCore::TraceRelease(ConnectionId id, const char* why, int32_t error) {
  // A peer still waiting its turn was never read.
  const bool read = id == currentConnection_;
  const long long frames = read ? connectionFrames_ : 0;
  const long long bytes = read ? connectionBytes_ : 0;
  const int32_t half = read ? intake_->HeldBytesForTrace() : 0;
  if (error != 0) {
    KVLINK_TRACE_EVENT(trace_, "peer.released",
                       "connection=%d why=%s reason=\"%s\" frames=%lld bytes=%lld half-frame=%d",
                       id, why, trace::Reason(error).c_str(), frames, bytes, half);
  } else {
    KVLINK_TRACE_EVENT(trace_, "peer.released",
                       "connection=%d why=%s frames=%lld bytes=%lld half-frame=%d", id, why, frames,
                       bytes, half);
  }
}

}  // namespace kvlink
