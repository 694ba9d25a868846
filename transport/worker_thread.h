// A base class that owns one worker thread and the cycle it runs through a loop of virtual
// hooks, which a host thread may also lead in the worker's place.
// See docs/internals.md, Who runs the cycle.
#ifndef KVLINK_TRANSPORT_WORKER_THREAD_H_
#define KVLINK_TRANSPORT_WORKER_THREAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"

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
  // Read from a mark the worker sets on itself, so no thread but the worker reads its handle.
  bool OnWorkerThread() const;
  // The stack that the next StartThread reserves for the worker; 0, the process's default, is
  // for a worker that runs the host's code.
  void SetWorkerStackBytes(std::size_t bytes) { workerStackBytes = bytes; }
  // True on the thread that runs the cycle now: the worker, or a thread inside LeadCycles.
  bool OnCycleThread() const;

  // What a leader's condition says: go on leading, done, or done while a stream goes on.
  enum LeadState : int { kLeadOn = 0, kLeadDone = 1, kLeadDoneStreaming = 2 };
  // Runs Poll on the calling thread in the worker's place until until(context) is not kLeadOn,
  // the worker is asked to stop, or the worker takes the cycle back; until is looked at
  // before every cycle. A free cycle is taken at once; one the worker runs is watched for
  // spinMicros first, then the worker is woken out of its wait and hands it over. The worker
  // never depends on the leader: kLeadLimitMs after the leader took the cycle (or after the
  // worker freed it for a leader that has not taken it) it takes the cycle back, whether or not
  // the leader's thread gets to run, and kHandBackMs after a lead ends with
  // nobody leading it takes the cycle again. Leaving with a stream going on, the leader wakes
  // the worker at once. False at once, having run nothing, when another thread leads, the
  // worker does not run, or on the worker itself; true when this thread led. Must not be
  // called while holding a lock that Poll takes.
  bool LeadCycles(int (*until)(void*), void* context, int spinMicros) EXCLUDES(threadLock);
  // True while a thread other than the worker owns the cycle.
  bool CycleLed() const {
    const int32_t owner = cycleOwner;
    return owner == kCycleLeader || owner == kCycleLeaderStep;
  }
  // True while the worker runs a cycle; it frees the cycle for a moment between two.
  bool WorkerInCycle() const { return cycleOwner == kCycleWorker; }
  // Ends the wait of a leader's cycle so that it looks at its condition again; any thread.
  void WakeLeader() {
    if (leadWanted != 0) WakePoll();
  }
  // Leaders' waits for the worker to hand the cycle over, and those of them that ended by their
  // time-out rather than by the worker's word: a diagnostic for tests.
  uint32_t HandOverWaits() const { return handOverWaits; }
  uint32_t HandOverWaitsTimedOut() const { return handOverTimeouts; }
  // Leaders that took the cycle so far.
  uint32_t LeadsTaken() const { return leadsTaken; }
  // Leads that the worker ended because they outlasted kLeadLimitMs.
  uint32_t LeadsTakenBack() const { return leadsTakenBack; }

  // The longest one lead may hold the cycle, or keep it unrun when asked for and freed but not
  // yet taken; then the worker takes the cycle back.
  static constexpr int kLeadLimitMs = 2;
  // The limit in force; kLeadLimitMs unless a test wants a lead long enough to watch.
  void SetLeadLimitMs(int ms) { leadLimitMs = ms; }
  int LeadLimitMs() const { return leadLimitMs; }
  // The worker's window after a lead: without a new lead in it, the worker runs the cycle again.
  static constexpr int kHandBackMs = 2;

 protected:
  virtual void OnThreadBegin() {}
  virtual void OnThreadEnd() {}
  // One step of work; called back to back while running. Its result is not read. Every part
  // that reads or changes what the cycle owns runs between BeginCycleStep and EndCycleStep.
  virtual int32_t Poll() = 0;
  // Ends a wait that Poll may be blocked in; StopThread and Resume call it from other threads.
  virtual void WakePoll() {}
  // Called by Poll before a part that touches the engine's state: true when the calling thread
  // still owns the cycle (always on the worker); false for a leader whose cycle the worker took
  // back, which must then return from Poll at once. A true call is ended by EndCycleStep.
  bool BeginCycleStep();
  void EndCycleStep();

  // The derived engine's inner lock; held here only by Resume.
  platform::RecursiveMutex threadLock;

 private:
  using Ticks = int64_t;
  static Ticks NowTicks();
  static Ticks MsTicks(int ms);
  static unsigned ThreadEntry(void* object);
  int32_t ThreadLoop();
  // Takes the free cycle for the worker: none is taken while a leader still holds its request.
  bool WorkerTakesCycle();

  platform::Thread threadHandle;
  std::size_t workerStackBytes = 0;
  std::atomic<int32_t> stopRequested{0};
  platform::Event wakeEvent;     // manual reset: set by Resume or StopThread, the worker's start
  platform::Event runningEvent;  // auto reset: signalled before the first Poll
  // 1 from construction and from every StartThread until Resume: nothing pauses a running worker.
  std::atomic<int32_t> paused{1};
  // Who runs the cycle: one owner at a time, taken by compare-and-swap. A leader inside a step
  // (kCycleLeaderStep) keeps it until the step ends; between steps the worker may take it back.
  static constexpr int32_t kCycleFree = 0;
  static constexpr int32_t kCycleWorker = 1;
  static constexpr int32_t kCycleLeader = 2;
  static constexpr int32_t kCycleLeaderStep = 3;
  // How often a leader tries for the cycle before it waits for the worker's cycle to end.
  static constexpr int kLeadSpins = 200;
  // The bound on a wait for a hand-over, so that a condition changed elsewhere is seen soon.
  static constexpr int kLeaderCheckMs = 10;
  // How often the worker looks again at a leader that is inside a step past its limit.
  static constexpr int kStepCheckMs = 1;
  std::atomic<int32_t> cycleOwner{kCycleFree};
  std::atomic<int> leadLimitMs{kLeadLimitMs};
  // Set from a leader's request until it has left: the worker starts no cycle, unless it took
  // the cycle back (leadTakenBack).
  std::atomic<int32_t> leadWanted{0};
  // Set by the worker when it took the cycle back from the present leader, cleared by the next.
  std::atomic<bool> leadTakenBack{false};
  // When the present leader took the cycle (0 until it did), and when the last lead left it free.
  std::atomic<Ticks> leadBeganAt{0};
  std::atomic<Ticks> leadEndedAt{0};
  // The worker's alone: since when a requested cycle has been left free by its leader.
  Ticks unclaimedSince = 0;
  // Set while a leader thread is inside its cycles, taken back or not: the worker's end waits
  // for it, since the engine is cleared after StopThread.
  std::atomic<bool> leaderInside{false};
  // Auto reset; made once and kept until destruction, since a leader may set them after
  // StopThread: handBack wakes the worker when a leader leaves, cycleFreed a leader when the
  // worker leaves a cycle that it asked for.
  platform::Event handBack;
  platform::Event cycleFreed;
  std::atomic<uint32_t> leadsTaken{0};  // counts the leaders that took the cycle
  std::atomic<uint32_t> handOverWaits{0};
  std::atomic<uint32_t> handOverTimeouts{0};
  std::atomic<uint32_t> leadsTakenBack{0};
  // The worker's wait while a host thread leads, bounded by the lead's limit and the window
  // after it; true when it returns owning the cycle, taken back from a leader.
  bool WaitWhileLed();
  // How long the present lead (owner: who holds the cycle now) may still run.
  Ticks LeadTimeLeft(int32_t owner, Ticks now);
  // What the worker did about a lead past its limit: took the cycle, let a freed cycle go to
  // WorkerTakesCycle, or looks again (the cycle changed hands, or the leader is inside a step).
  enum class TakeBack { kTaken, kLetGo, kLookAgain };
  TakeBack TakeBackOverdueLead(int32_t owner);

  // A leader's condition and what it said last.
  struct LeadCondition {
    int (*until)(void*);
    void* context;
    int state;
    bool Done() { return (state = until(context)) != kLeadOn; }
  };
  // Whether a leader may go on: the worker runs, is not stopping and did not take the cycle back.
  bool LeaderMayRun() const { return stopRequested == 0 && paused == 0 && !leadTakenBack; }
  // Takes the cycle for a leader: at once, within spinMicros of looking, or after the worker,
  // woken, handed it over; false when the condition came true or the leader may not run.
  bool TakeCycleForLeader(LeadCondition* condition, int spinMicros);
  // Runs Poll in the worker's place until the condition is done or the lead ends, then hands
  // the cycle back.
  void RunLedCycles(LeadCondition* condition) EXCLUDES(threadLock);
};

}  // namespace kvlink

#endif  // KVLINK_TRANSPORT_WORKER_THREAD_H_
