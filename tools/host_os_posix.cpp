// POSIX side of the tool's OS calls.
#include "host_os.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kvlink_tool {
namespace {

std::atomic<bool> interrupted{false};

void OnSignal(int) {
  interrupted.store(true);
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int BoundLoopbackSocket(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::uint16_t FindFreeLoopbackPort() {
  std::uint16_t port = 0;
  int fd = BoundLoopbackSocket(&port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

LoopbackStream::~LoopbackStream() {
  Close();
}

void LoopbackStream::Close() {
  if (handle_ != kNoHandle) close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

bool LoopbackStream::SendAll(const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t sent = send(static_cast<int>(handle_), bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

long LoopbackStream::ReceiveSome(void* buffer, std::size_t capacity, int timeout_ms) {
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  int ready = poll(&entry, 1, timeout_ms);
  if (ready <= 0) return -1;
  ssize_t received = recv(static_cast<int>(handle_), buffer, capacity, 0);
  return received < 0 ? -1 : static_cast<long>(received);
}

bool LoopbackStream::MakePair(LoopbackStream* writer, LoopbackStream* reader) {
  std::uint16_t port = 0;
  int listener = BoundLoopbackSocket(&port);
  if (listener < 0) return false;
  bool ok = listen(listener, 1) == 0;
  int client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  sockaddr_in address = LoopbackAddress(port);
  ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  int accepted = ok ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (accepted < 0) {
    if (client >= 0) close(client);
    return false;
  }
  // Each frame goes out at once, as a messaging engine would send it.
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  writer->Close();
  reader->Close();
  writer->handle_ = static_cast<std::uintptr_t>(client);
  reader->handle_ = static_cast<std::uintptr_t>(accepted);
  return true;
}

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool InterruptRequested() {
  return interrupted.load();
}

void UseBinaryStandardStreams() {}

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace kvlink_tool
