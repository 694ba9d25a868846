/*
 * Implements AppendFile over a POSIX descriptor, which is -1 while nothing is open and is closed
 * only when OpenPath made it.
 */
#include "platform/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace kvlink {
namespace platform {

bool AppendFile::OpenPath(const char* path) {
  Close();
  const int descriptor = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) return false;
  descriptor_ = descriptor;
  open_ = true;
  owned_ = true;
  return true;
}

bool AppendFile::OpenStandardError() {
  Close();
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) return false;  // closed by the host
  descriptor_ = STDERR_FILENO;
  open_ = true;
  owned_ = false;
  return true;
}

void AppendFile::Close() {
  if (open_ && owned_) ::close(descriptor_);
  descriptor_ = -1;
  open_ = false;
  owned_ = false;
}

bool AppendFile::WriteWhole(const char* data, std::size_t length) {
  if (!open_) return false;
  while (length > 0) {
    // The system may take only part: if 4 of 10 bytes are written, the loop goes on with the other
    // 6.
    const ssize_t written = ::write(descriptor_, data, length);
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying it might never end.
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace platform
}  // namespace kvlink
