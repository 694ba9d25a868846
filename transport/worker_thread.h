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
};

}  // namespace kvlink

#endif  // KVLINK_TRANSPORT_WORKER_THREAD_H_
