// See docs/internals.md, Who runs the cycle.
#include "transport/worker_thread.h"

#include <chrono>

namespace kvlink {

namespace {

// The helper whose cycle this thread leads now, if any.
KVLINK_THREAD_LOCAL const COstSimpleThdHelper* leadingHelper = nullptr;
// The helper whose worker this thread is, if any: set by the worker on itself, so that no
// other thread reads the worker's thread object, which StopThread frees.
KVLINK_THREAD_LOCAL const COstSimpleThdHelper* workerHelper = nullptr;

// Whole milliseconds, at least 1, that a wait for `ticks` of the steady clock takes.
int WaitMsFor(int64_t ticks) {
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::duration(ticks));
  return ms.count() < 1 ? 1 : static_cast<int>(ms.count());
}

}  // namespace

COstSimpleThdHelper::~COstSimpleThdHelper() {
  if (threadHandle.IsValid()) StopThread();
}

int32_t COstSimpleThdHelper::StartThread() {
  wakeEvent.Create(platform::ResetMode::kManual);
  runningEvent.Create(platform::ResetMode::kAuto);
  if (!handBack.IsValid()) handBack.Create(platform::ResetMode::kAuto);
  if (!cycleFreed.IsValid()) cycleFreed.Create(platform::ResetMode::kAuto);
  if (!handBack.IsValid() || !cycleFreed.IsValid()) return -1;
  // Events that were made stay until StopThread closes them.
  if (!wakeEvent.IsValid() || !runningEvent.IsValid()) return -1;
  stopRequested = 0;
  paused = 1;
  if (!threadHandle.Start(&COstSimpleThdHelper::ThreadEntry, this, workerStackBytes)) {
    wakeEvent.Close();
    runningEvent.Close();
    return -2;
  }
  return 1;
}

int32_t COstSimpleThdHelper::StopThread() {
  if (threadHandle.IsValid()) {
    stopRequested = 1;
    wakeEvent.Set();
    WakePoll();
    handBack.Set();  // a worker waiting for a leader looks at the stop
    // A worker that overruns is inside Poll, holding the engine's locks: cutting it off would
    // leave them owned by a dead thread, so it is waited for until it ends.
    if (!threadHandle.Join(kHandshakeTimeoutMs)) threadHandle.Join(platform::kWaitForever);
    threadHandle.Close();
  }
  if (wakeEvent.IsValid()) {
    wakeEvent.Reset();
    wakeEvent.Close();
  }
  runningEvent.Close();
  return 1;
}

int32_t COstSimpleThdHelper::Resume() {
  platform::MutexLock hold(&threadLock);
  if (paused != 0) {
    paused = 0;
    runningEvent.Wait(0);  // drop a stale acknowledgement
    wakeEvent.Set();
    WakePoll();
    if (!runningEvent.Wait(kHandshakeTimeoutMs)) return -1;
  }
  return 1;
}

COstSimpleThdHelper::Ticks COstSimpleThdHelper::NowTicks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

COstSimpleThdHelper::Ticks COstSimpleThdHelper::MsTicks(int ms) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::milliseconds(ms))
      .count();
}

unsigned COstSimpleThdHelper::ThreadEntry(void* object) {
  return static_cast<unsigned>(static_cast<COstSimpleThdHelper*>(object)->ThreadLoop());
}

int32_t COstSimpleThdHelper::ThreadLoop() {
  workerHelper = this;
  OnThreadBegin();
  // Paused until Resume or StopThread sets the event; Resume clears `paused` before it does.
  wakeEvent.Wait(platform::kWaitForever);
  if (stopRequested == 0) {
    // Acknowledged once, not per cycle: under Wine each event call is a round trip to the
    // wineserver. The flag is an atomic, so the cycles need no event to see a stop.
    runningEvent.Set();
    while (stopRequested == 0) {
      if (!WorkerTakesCycle() && !WaitWhileLed()) continue;
      Poll();
      cycleOwner = kCycleFree;
      if (leadWanted != 0 && !leadTakenBack) cycleFreed.Set();
    }
  }
  // StopThread returns only once no leader is inside its cycles: the engine is cleared after it.
  while (leaderInside)
    handBack.Wait(kLeaderCheckMs);
  OnThreadEnd();
  workerHelper = nullptr;
  return 1;
}

bool COstSimpleThdHelper::WorkerTakesCycle() {
  if (leadWanted != 0 && !leadTakenBack) return false;
  int32_t free = kCycleFree;
  return cycleOwner.compare_exchange_strong(free, kCycleWorker);
}

bool COstSimpleThdHelper::WaitWhileLed() {
  // A leader hands back without waking this thread, so the reader it served is not held up by
  // a wake-up, and a reader that reads again soon takes the free cycle at once. Nothing here
  // waits for the leader's thread to run: at a low priority it may not run for a long time.
  while (stopRequested == 0) {
    const Ticks now = NowTicks();
    const int32_t owner = cycleOwner;
    if (leadWanted == 0) {
      unclaimedSince = 0;
      // Nobody leads: the cycle is taken again once the window after the last lead has passed.
      const Ticks left = leadEndedAt + MsTicks(kHandBackMs) - now;
      if (left <= 0) return false;
      handBack.Wait(WaitMsFor(left));
      continue;
    }
    const Ticks left = LeadTimeLeft(owner, now);
    if (left > 0 && !leadTakenBack) {
      // A lead that ends hands back without a word: looked at again within the window.
      const Ticks window = MsTicks(kHandBackMs);
      handBack.Wait(WaitMsFor(left < window ? left : window));
      continue;
    }
    const TakeBack taken = TakeBackOverdueLead(owner);
    if (taken != TakeBack::kLookAgain) return taken == TakeBack::kTaken;
  }
  return false;
}

COstSimpleThdHelper::Ticks COstSimpleThdHelper::LeadTimeLeft(int32_t owner, Ticks now) {
  // A lead is timed from when it took the cycle (from here when its thread has not stamped it
  // yet); a cycle asked for but left free, from the first time this thread saw it so.
  Ticks since = 0;
  if (owner == kCycleFree) {
    if (unclaimedSince == 0) unclaimedSince = now;
    since = unclaimedSince;
  } else {
    unclaimedSince = 0;
    if (leadBeganAt.compare_exchange_strong(since, now)) since = now;
  }
  return since + MsTicks(leadLimitMs) - now;
}

COstSimpleThdHelper::TakeBack COstSimpleThdHelper::TakeBackOverdueLead(int32_t owner) {
  // The lead outlasted its limit: the cycle comes back, whether the leader's thread runs or not.
  if (owner == kCycleLeader) {
    int32_t led = kCycleLeader;
    if (!cycleOwner.compare_exchange_strong(led, kCycleWorker)) return TakeBack::kLookAgain;
    leadTakenBack = true;
    ++leadsTakenBack;
    WakePoll();  // the leader's wait ends, so that its thread leaves when it runs
    return TakeBack::kTaken;
  }
  if (owner == kCycleFree) {
    if (!leadTakenBack) ++leadsTakenBack;
    leadTakenBack = true;  // the leader gives up the cycle it has not taken yet
    unclaimedSince = 0;
    return TakeBack::kLetGo;
  }
  // Inside one step of its cycle: it holds the engine's locks, so it is waited for.
  handBack.Wait(kStepCheckMs);
  return TakeBack::kLookAgain;
}

bool COstSimpleThdHelper::BeginCycleStep() {
  if (leadingHelper != this) return true;
  int32_t led = kCycleLeader;
  return cycleOwner.compare_exchange_strong(led, kCycleLeaderStep);
}

void COstSimpleThdHelper::EndCycleStep() {
  if (leadingHelper == this) cycleOwner = kCycleLeader;
}

bool COstSimpleThdHelper::OnWorkerThread() const {
  return workerHelper == this;
}

bool COstSimpleThdHelper::OnCycleThread() const {
  return leadingHelper == this || workerHelper == this;
}

bool COstSimpleThdHelper::LeadCycles(int (*until)(void*), void* context, int spinMicros) {
  if (OnCycleThread()) return false;
  LeadCondition condition{until, context, kLeadOn};
  if (leadWanted.exchange(1) != 0) return false;  // one leader at a time
  leaderInside = true;
  leadTakenBack = false;
  bool led = false;
  // Checked after the swap too: a StopThread that saw no leader inside must see no Poll.
  if (handBack.IsValid() && LeaderMayRun() && !condition.Done()) {
    led = TakeCycleForLeader(&condition, spinMicros);
    if (led) RunLedCycles(&condition);
  }
  leaderInside = false;
  leadWanted = 0;
  if ((condition.state == kLeadDoneStreaming || stopRequested != 0) && handBack.IsValid()) {
    handBack.Set();
  }
  return led;
}

bool COstSimpleThdHelper::TakeCycleForLeader(LeadCondition* condition, int spinMicros) {
  int32_t free = kCycleFree;
  if (cycleOwner.compare_exchange_strong(free, kCycleLeader)) return true;
  // The worker is in its cycle, which may be about to deliver the frame: a short look
  // first, then its wait is ended so that it hands the cycle over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(spinMicros);
  for (int looks = 1; !condition->Done() && LeaderMayRun(); ++looks) {
    free = kCycleFree;
    if (cycleOwner == kCycleFree && cycleOwner.compare_exchange_strong(free, kCycleLeader)) {
      return true;
    }
    if (looks % 16 == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  if (condition->state == kLeadOn) WakePoll();
  for (int tries = 0; !condition->Done() && LeaderMayRun(); ++tries) {
    free = kCycleFree;
    if (cycleOwner.compare_exchange_strong(free, kCycleLeader)) return true;
    // Its cycle may be long (a large receive, a callback): past a short spin this sleeps.
    if (tries >= kLeadSpins) {
      ++handOverWaits;
      if (!cycleFreed.Wait(kLeaderCheckMs)) ++handOverTimeouts;
    }
  }
  return false;
}

void COstSimpleThdHelper::RunLedCycles(LeadCondition* condition) {
  leadBeganAt = NowTicks();
  ++leadsTaken;
  leadingHelper = this;
  while (!condition->Done() && LeaderMayRun() && cycleOwner == kCycleLeader)
    Poll();
  leadingHelper = nullptr;
  // A stream goes on: the worker receives the next frames while the reader copies this one.
  leadEndedAt = condition->state == kLeadDoneStreaming ? 0 : NowTicks();
  leadBeganAt = 0;  // while it still owns the cycle: the next lead is never timed by it
  int32_t mine = kCycleLeader;
  cycleOwner.compare_exchange_strong(mine, kCycleFree);  // fails once taken back
}

}  // namespace kvlink
