#include "transport/worker_thread.h"

#include <chrono>

namespace kvlink {

namespace {

// The helper whose cycle this thread leads now, if any.
thread_local const COstSimpleThdHelper* leadingHelper = nullptr;

}  // namespace

COstSimpleThdHelper::~COstSimpleThdHelper() {
  if (threadHandle.IsValid()) StopThread();
}

int32_t COstSimpleThdHelper::StartThread() {
  wakeEvent.Create(platform::ResetMode::kManual);
  pausedEvent.Create(platform::ResetMode::kAuto);
  runningEvent.Create(platform::ResetMode::kAuto);
  if (!handBack.IsValid()) handBack.Create(platform::ResetMode::kAuto);
  if (!cycleFreed.IsValid()) cycleFreed.Create(platform::ResetMode::kAuto);
  if (!handBack.IsValid() || !cycleFreed.IsValid()) return -1;
  // Events that were made stay until StopThread closes them.
  if (!wakeEvent.IsValid() || !pausedEvent.IsValid() || !runningEvent.IsValid()) return -1;
  stopRequested = 0;
  paused = 1;
  if (!threadHandle.Start(&COstSimpleThdHelper::ThreadEntry, this, workerStackBytes)) {
    wakeEvent.Close();
    pausedEvent.Close();
    runningEvent.Close();
    return -2;
  }
  threadId = threadHandle.id();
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
    threadId = 0;
  }
  if (wakeEvent.IsValid()) {
    wakeEvent.Reset();
    wakeEvent.Close();
  }
  runningEvent.Close();
  pausedEvent.Close();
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

unsigned COstSimpleThdHelper::ThreadEntry(void* object) {
  return static_cast<unsigned>(static_cast<COstSimpleThdHelper*>(object)->ThreadLoop());
}

int32_t COstSimpleThdHelper::ThreadLoop() {
  OnThreadBegin();
  for (;;) {
    wakeEvent.Wait(platform::kWaitForever);
    if (stopRequested != 0) break;
    if (paused != 0) {
      wakeEvent.Reset();
      OnPause();
      pausedEvent.Set();
      continue;
    }
    // Acknowledged once per wake, not per cycle: under Wine each event call is a round trip to
    // the wineserver. The flags are atomics, so the cycles need no event to see a stop or pause.
    runningEvent.Set();
    while (stopRequested == 0 && paused == 0) {
      int32_t free = kCycleFree;
      if (leadWanted == 0 && cycleOwner.compare_exchange_strong(free, kCycleWorker)) {
        Poll();
        cycleOwner = kCycleFree;
        if (leadWanted != 0) cycleFreed.Set();
        continue;
      }
      WaitWhileLed();
    }
  }
  // StopThread returns only once no leader is inside a cycle: the engine is cleared after it.
  while (cycleOwner == kCycleLeader)
    handBack.Wait(kLeaderCheckMs);
  OnThreadEnd();
  return 1;
}

void COstSimpleThdHelper::WaitWhileLed() {
  // A leader hands back without waking this thread, so the reader it served is not held up by
  // a wake-up, and a reader that reads again soon takes the free cycle at once. The worker takes
  // the cycle back once a whole kHandBackMs passed in which no leader took it; a single lead
  // that outlasts that parks it until its leader wakes it as it leaves.
  const auto running = [this] { return stopRequested == 0 && paused == 0; };
  for (;;) {
    const uint32_t seen = leadsTaken;
    if (handBack.Wait(kHandBackMs) || !running()) return;
    if (leadsTaken != seen) continue;  // readers keep leading: stay out of their way
    if (leadWanted == 0 && cycleOwner == kCycleFree) return;
    workerParked = true;
    if (running() && (leadWanted != 0 || cycleOwner != kCycleFree)) {
      handBack.Wait(platform::kWaitForever);
    }
    workerParked = false;
    return;
  }
}

bool COstSimpleThdHelper::OnCycleThread() const {
  return leadingHelper == this || OnWorkerThread();
}

bool COstSimpleThdHelper::LeadCycles(int (*until)(void*), void* context, int spinMicros) {
  if (OnCycleThread()) return false;
  int state = kLeadOn;
  const auto done = [&](void* argument) { return (state = until(argument)) != kLeadOn; };
  if (leadWanted.exchange(1) != 0) return false;  // one leader at a time
  bool led = false;
  const auto running = [this] { return stopRequested == 0 && paused == 0; };
  if (handBack.IsValid() && running() && !done(context)) {
    int32_t free = kCycleFree;
    led = cycleOwner.compare_exchange_strong(free, kCycleLeader);
    if (!led) {
      // The worker is in its cycle, which may be about to deliver the frame: a short look
      // first, then its wait is ended so that it hands the cycle over.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::microseconds(spinMicros);
      for (int looks = 1; !done(context); ++looks) {
        free = kCycleFree;
        if (cycleOwner == kCycleFree && cycleOwner.compare_exchange_strong(free, kCycleLeader)) {
          led = true;
          break;
        }
        if (looks % 16 == 0 && std::chrono::steady_clock::now() >= deadline) break;
      }
      if (!led && state == kLeadOn) WakePoll();
    }
    for (int tries = 0; !led && !done(context) && running(); ++tries) {
      free = kCycleFree;
      if (cycleOwner.compare_exchange_strong(free, kCycleLeader)) {
        led = true;
        break;
      }
      // Its cycle may be long (a large receive, a callback): past a short spin this sleeps.
      if (tries >= kLeadSpins) cycleFreed.Wait(kLeaderCheckMs);
    }
    if (led) {
      ++leadsTaken;
      leadingHelper = this;
      // Checked after the swap too: a StopThread that saw the cycle free must see no Poll.
      while (!done(context) && running())
        Poll();
      leadingHelper = nullptr;
      cycleOwner = kCycleFree;
    }
  }
  leadWanted = 0;
  // A stream goes on: the worker receives the next frames while the reader copies this one.
  if ((state == kLeadDoneStreaming || workerParked) && handBack.IsValid()) handBack.Set();
  return led;
}

}  // namespace kvlink
