#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kvlink {
namespace platform {

namespace {

int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in result;
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = address;
  result.sin_port = htons(port);
  return result;
}

bool SetIntOption(SocketHandle socket, int level, int name, int value) {
  return setsockopt(Fd(socket), level, name, &value, sizeof value) == 0;
}

}  // namespace

bool NetworkStartup() {
  return true;
}

void NetworkCleanup() {}

SocketHandle OpenTcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(Fd(socket));
}

int LastSocketError() {
  return errno;
}

bool IsWouldBlock(int error) {
  return error == EWOULDBLOCK || error == EAGAIN;
}

bool IsConnectInProgress(int error) {
  return error == EINPROGRESS || IsWouldBlock(error);
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  const int flags = fcntl(Fd(socket), F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(Fd(socket), F_SETFL, wanted) == 0;
}

bool SetReuseAddress(SocketHandle socket) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool SetListenerAddressReuse(SocketHandle socket) {
  return SetReuseAddress(socket);
}

bool GetReceiveBufferSize(SocketHandle socket, int* size) {
  socklen_t length = sizeof *size;
  return getsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUF, size, &length) == 0;
}

bool SetReceiveBufferSize(SocketHandle socket, int size) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, size);
}

bool SetLinger(SocketHandle socket, int seconds) {
  linger value;
  value.l_onoff = 1;
  value.l_linger = seconds;
  return setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

bool GetPendingError(SocketHandle socket, int* error) {
  socklen_t length = sizeof *error;
  return getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, error, &length) == 0;
}

bool Bind(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in local = MakeAddress(address, port);
  return ::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool Listen(SocketHandle socket, int backlog) {
  return ::listen(Fd(socket), backlog) == 0;
}

SocketHandle Accept(SocketHandle socket, std::uint32_t* peerAddress, std::uint16_t* peerPort) {
  sockaddr_in peer;
  socklen_t length = sizeof peer;
  const int fd = ::accept4(Fd(socket), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return kInvalidSocket;
  *peerAddress = peer.sin_addr.s_addr;
  *peerPort = ntohs(peer.sin_port);
  return static_cast<SocketHandle>(fd);
}

bool Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in remote = MakeAddress(address, port);
  int result;
  do {
    result = ::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool LocalPort(SocketHandle socket, std::uint16_t* port) {
  sockaddr_in local;
  socklen_t length = sizeof local;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  *port = ntohs(local.sin_port);
  return true;
}

int Receive(SocketHandle socket, void* buffer, int length) {
  ssize_t result;
  do {
    result = ::recv(Fd(socket), buffer, static_cast<size_t>(length), 0);
  } while (result < 0 && errno == EINTR);
  return static_cast<int>(result);
}

int Send(SocketHandle socket, const void* data, int length) {
  ssize_t result;
  do {
    result = ::send(Fd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return static_cast<int>(result);
}

int SendGatherNoWait(SocketHandle socket, const SendSpan* spans, int count) {
  if (count < 0 || count > kMaxSendSpans) {
    errno = EINVAL;
    return -1;
  }
  iovec parts[kMaxSendSpans];
  for (int i = 0; i < count; ++i) {
    parts[i].iov_base = const_cast<void*>(spans[i].data);
    parts[i].iov_len = static_cast<size_t>(spans[i].length);
  }
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  ssize_t result;
  do {
    result = ::sendmsg(Fd(socket), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (result < 0 && errno == EINTR);
  return static_cast<int>(result);
}

// MSG_DONTWAIT already keeps every gather send from waiting, whatever the socket's mode.
int SendGatherNonBlocking(SocketHandle socket, const SendSpan* spans, int count) {
  return SendGatherNoWait(socket, spans, count);
}

int WaitForReadiness(PollEntry* entries, int count, int timeoutMs) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  // Most waits are small: only a large one pays for an allocation.
  constexpr int kOnStack = 64;
  pollfd onStack[kOnStack];
  std::vector<pollfd> onHeap;
  pollfd* fds = onStack;
  if (count > kOnStack) {
    onHeap.resize(static_cast<std::size_t>(count));
    fds = onHeap.data();
  }
  for (int i = 0; i < count; ++i) {
    fds[i].fd = Fd(entries[i].socket);
    fds[i].events = 0;
    if (entries[i].wanted & kReadable) fds[i].events |= POLLIN;
    if (entries[i].wanted & kWritable) fds[i].events |= POLLOUT;
    if (entries[i].wanted & kException) fds[i].events |= POLLPRI;
    fds[i].revents = 0;
    entries[i].ready = 0;
  }
  const int result = ::poll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
  if (result <= 0) return result;
  int readyCount = 0;
  for (int i = 0; i < count; ++i) {
    const short revents = fds[i].revents;
    unsigned ready = 0;
    // As with select, a hang-up or error counts as readable: the next recv tells which.
    if ((entries[i].wanted & kReadable) && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
      ready |= kReadable;
    if ((entries[i].wanted & kWritable) && (revents & (POLLOUT | POLLERR | POLLHUP)))
      ready |= kWritable;
    if ((entries[i].wanted & kException) && (revents & (POLLPRI | POLLERR))) ready |= kException;
    entries[i].ready = ready;
    if (ready != 0) ++readyCount;
  }
  return readyCount;
}

bool SetReceiveTimeout(SocketHandle socket, int timeoutMs) {
  timeval limit{};
  if (timeoutMs > 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
  }
  return setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

int ReceiveWaiting(SocketHandle socket, void* buffer, int length, int timeoutMs) {
  // SO_RCVTIMEO bounds the recv itself, so the receive costs one system call.
  (void)timeoutMs;
  return Receive(socket, buffer, length);
}

std::uint32_t ParseIPv4(const char* text) {
  return inet_addr(text);
}

bool SetNoDelay(SocketHandle socket, bool on) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool GetNoDelay(SocketHandle socket, bool* on) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return false;
  *on = value != 0;
  return true;
}

}  // namespace platform
}  // namespace kvlink
