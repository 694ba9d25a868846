// POSIX side of the soak's OS calls.
#include "soak_os.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kvlink_soak {
namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::uint16_t FindFreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  // Port 0 asks bind to pick a free port, and getsockname then writes the chosen number back into
  // the same address.
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  // The probe socket must be closed before the caller can bind the port itself; port is still 0
  // here if either call failed.
  close(s);
  return port;
}

RawPeer::~RawPeer() {
  Close();
}

bool RawPeer::Connect(std::uint16_t port) {
  // An earlier connection is dropped first, so a failed attempt leaves the object unconnected
  // rather than tied to the old peer.
  Close();
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return false;
  }
  handle_ = static_cast<std::uintptr_t>(s);
  return true;
}

bool RawPeer::SendAll(const void* data, std::size_t length) {
  if (handle_ == kNoHandle) return false;
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error return; without it SIGPIPE
    // would by default end the process.
    const ssize_t sent = send(static_cast<int>(handle_), bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // send may take only part of the data: if 4 of 10 bytes go out, the next pass starts at byte 4
    // with 6 left.
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

void RawPeer::Close() {
  if (handle_ != kNoHandle) close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

void RawPeer::Reset() {
  if (handle_ == kNoHandle) return;
  linger option{};
  // Linger has to be set before the close, since it is the close that then sends the reset.
  option.l_onoff = 1;
  option.l_linger = 0;
  setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  Close();
}

std::uint64_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  // The second field counts pages, not bytes, hence the scaling below: 2560 pages of 4096 bytes
  // make 10485760.
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

long OpenHandleCount() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(folder)) {
    // This skips the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the descriptor of the listing itself
}

const char* HandleKind() {
  return "descriptors";
}

bool RunningUnderWine() {
  return false;
}

}  // namespace kvlink_soak
