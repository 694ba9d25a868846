// A base class that owns one worker thread and drives it through a loop of virtual hooks.
#ifndef KVLINK_TRANSPORT_WORKER_THREAD_H_
#define KVLINK_TRANSPORT_WORKER_THREAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace kvlink {

class COstSimpleThdHelper {
 public:
  // How long Resume waits for the worker's acknowledgement, and StopThread for its end
  // before it goes on waiting without limit.
  static constexpr int kHandshakeTimeoutMs = 5000;

  COstSimpleThdHelper() = default;
  // Stops a running worker; a derived class should stop it in its own destructor first, since
  // a Poll called from here would find the derived part gone.
  virtual ~COstSimpleThdHelper();

  COstSimpleThdHelper(const COstSimpleThdHelper&) = delete;
  COstSimpleThdHelper& operator=(const COstSimpleThdHelper&) = delete;

  // Creates the worker paused. 1 on success, -1 when an event cannot be made, -2 when the
  // thread cannot be made.
  int32_t StartThread();
  // Ends the worker and releases its events; always 1. Must not run on the worker itself, nor
  // while holding a lock that Poll takes.
  int32_t StopThread();
  // Lets a paused worker run. 1 when it runs (or was not paused), -1 when it did not
  // acknowledge within kHandshakeTimeoutMs.
  int32_t Resume();
  // True when called on this object's worker: a wait for the worker made there would never end.
  bool OnWorkerThread() const { return threadHandle.IsCurrent(); }
  // The stack that the next StartThread reserves for the worker; 0, the process's default, is
  // for a worker that runs the host's code.
  void SetWorkerStackBytes(std::size_t bytes) { workerStackBytes = bytes; }
  // True on the thread that runs the cycle now: the worker, or a thread inside LeadCycles.
  bool OnCycleThread() const;

  // What a leader's condition says: go on leading, done, or done while a stream goes on.
  enum LeadState : int { kLeadOn = 0, kLeadDone = 1, kLeadDoneStreaming = 2 };
  // Runs Poll on the calling thread in the worker's place until until(context) is not kLeadOn
  // or the worker is asked to stop or pause; until is looked at before every cycle. A free cycle is
  // taken at once; one the worker runs is watched for spinMicros first, then the worker is woken
  // out of its wait and hands it over. Leaving, the leader wakes the worker only when a stream
  // goes on or the worker parked (one lead outlasted kHandBackMs); otherwise the worker takes
  // the cycle back after a kHandBackMs without any leader. False at once, having run nothing,
  // when another thread leads, the worker does not run, or on the worker itself; true when this
  // thread led. Must not be called while holding a lock that Poll takes.
  bool LeadCycles(int (*until)(void*), void* context, int spinMicros);
  // True while a thread other than the worker runs the cycle.
  bool CycleLed() const { return cycleOwner == kCycleLeader; }
  // True while the worker runs a cycle; it frees the cycle for a moment between two.
  bool WorkerInCycle() const { return cycleOwner == kCycleWorker; }
  // Ends the wait of a leader's cycle so that it looks at its condition again; any thread.
  void WakeLeader() {
    if (leadWanted != 0) WakePoll();
  }

 protected:
  virtual void OnThreadBegin() {}
  virtual void OnThreadEnd() {}
  virtual void OnPause() {}
  // One step of work; called back to back while running. Its result is not read.
  virtual int32_t Poll() = 0;
  // Ends a wait that Poll may be blocked in; StopThread and Resume call it from other threads.
  virtual void WakePoll() {}

  // The derived engine's inner lock; held here only by Resume.
  platform::RecursiveMutex threadLock;

 private:
  static unsigned ThreadEntry(void* object);
  int32_t ThreadLoop();

  platform::Thread threadHandle;
  uint32_t threadId = 0;
  std::size_t workerStackBytes = 0;
  std::atomic<int32_t> stopRequested{0};
  platform::Event wakeEvent;     // manual reset: stays set while running
  platform::Event pausedEvent;   // auto reset: signalled after OnPause
  platform::Event runningEvent;  // auto reset: signalled before the first Poll after each wake
  std::atomic<int32_t> paused{1};
  // Who runs the cycle: one owner at a time, taken by compare-and-swap.
  static constexpr int32_t kCycleFree = 0;
  static constexpr int32_t kCycleWorker = 1;
  static constexpr int32_t kCycleLeader = 2;
  // How often a leader tries for the cycle before it waits for the worker's cycle to end.
  static constexpr int kLeadSpins = 200;
  // The bound on a wait for a hand-over, so that a condition changed elsewhere is seen soon.
  static constexpr int kLeaderCheckMs = 10;
  // The worker's window: without a new lead in one, it takes the cycle back or parks.
  static constexpr int kHandBackMs = 2;
  std::atomic<int32_t> cycleOwner{kCycleFree};
  // Set from a leader's request until it hands the cycle back: the worker starts no cycle.
  std::atomic<int32_t> leadWanted{0};
  // Auto reset; made once and kept until destruction, since a leader may set them after
  // StopThread: handBack wakes a parked worker when a leader leaves, cycleFreed a leader when the
  // worker leaves a cycle that it asked for.
  platform::Event handBack;
  platform::Event cycleFreed;
  // Set while the worker waits for a leader without a time limit.
  std::atomic<bool> workerParked{false};
  std::atomic<uint32_t> leadsTaken{0};  // counts the leaders that took the cycle
  // The worker's wait while a host thread leads.
  void WaitWhileLed();
};

}  // namespace kvlink

#endif  // KVLINK_TRANSPORT_WORKER_THREAD_H_
