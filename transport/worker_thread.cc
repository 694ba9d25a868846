#include "transport/worker_thread.h"

namespace kvlink {

COstSimpleThdHelper::~COstSimpleThdHelper() {
  if (threadHandle.IsValid()) StopThread();
}

int32_t COstSimpleThdHelper::StartThread() {
  wakeEvent.Create(platform::ResetMode::kManual);
  pausedEvent.Create(platform::ResetMode::kAuto);
  runningEvent.Create(platform::ResetMode::kAuto);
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
    while (stopRequested == 0 && paused == 0)
      Poll();
  }
  OnThreadEnd();
  return 1;
}

}  // namespace kvlink
