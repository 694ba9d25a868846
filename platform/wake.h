// A signal that a readiness wait can watch beside its sockets, so another thread can end the
// wait early: a pipe on POSIX, a connected loopback socket pair on Windows.
#ifndef KVLINK_PLATFORM_WAKE_H_
#define KVLINK_PLATFORM_WAKE_H_

#include <atomic>

#include "platform/socket.h"

namespace kvlink {
namespace platform {

class WakeSignal {
 public:
  WakeSignal() = default;
  ~WakeSignal() { Close(); }

  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Makes the signal, unsignalled. False when the system cannot; the signal is then empty.
  // On Windows, Windows Sockets must have been started.
  bool Create();
  bool IsValid() const { return readEnd_ != kInvalidSocket; }
  void Close();

  // Marks the signal readable; cheap when already signalled. Safe from any thread, and a
  // no-op on an empty signal.
  void Signal();
  // Clears the signal without blocking. What a thread changed before a Signal that this Clear
  // swallowed is visible to the caller after Clear; a later Signal sets the signal again.
  void Clear();
  // Put this in a PollEntry with kReadable; it is ready while the signal is set.
  SocketHandle handle() const { return readEnd_; }

 private:
  SocketHandle readEnd_ = kInvalidSocket;
  SocketHandle writeEnd_ = kInvalidSocket;
  std::atomic<bool> pending_{false};
};

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_WAKE_H_
