#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wake.h"

namespace kvlink {
namespace platform {

bool WakeSignal::Create() {
  Close();
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  readEnd_ = static_cast<SocketHandle>(ends[0]);
  writeEnd_ = static_cast<SocketHandle>(ends[1]);
  pending_ = false;
  return true;
}

void WakeSignal::Close() {
  if (readEnd_ != kInvalidSocket) ::close(static_cast<int>(readEnd_));
  if (writeEnd_ != kInvalidSocket) ::close(static_cast<int>(writeEnd_));
  readEnd_ = kInvalidSocket;
  writeEnd_ = kInvalidSocket;
}

void WakeSignal::Signal() {
  if (writeEnd_ == kInvalidSocket || pending_.exchange(true)) return;
  const char byte = 1;
  // A full pipe is readable already, so a failed write loses nothing.
  ssize_t result;
  do {
    result = ::write(static_cast<int>(writeEnd_), &byte, 1);
  } while (result < 0 && errno == EINTR);
}

void WakeSignal::Clear() {
  if (readEnd_ == kInvalidSocket) return;
  char bytes[64];
  for (;;) {
    const ssize_t result = ::read(static_cast<int>(readEnd_), bytes, sizeof bytes);
    if (result == 0 || (result < 0 && errno != EINTR)) break;
  }
  // Only now may the next Signal write again: one that came before this line found the flag set
  // and wrote nothing, but its caller's change was made before it and is seen after Clear.
  pending_ = false;
}

}  // namespace platform
}  // namespace kvlink
