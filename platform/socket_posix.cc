/*
 * Thin wrappers give the rest of the program TCP over IPv4 on POSIX sockets, with poll as the
 * means of waiting for readiness. Failures come back as false, -1 or kInvalidSocket and the reason
 * stays in errno, so a caller has to read LastSocketError before another system call can replace
 * it. Addresses pass through in network byte order, while ports are in host order and are swapped
 * here. Transfers that a signal interrupts are repeated, and timed polls count from a fixed
 * deadline so that signals do not stretch them. Sends pass MSG_NOSIGNAL, which turns a broken
 * connection into an error instead of a SIGPIPE.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace kvlink {
namespace platform {

namespace {

// Repeats a call that a signal interrupted before it moved any byte.
template <typename Call>
ssize_t RetryInterrupted(Call call) {
  ssize_t result;
  do {
    // A call that had moved some bytes before the signal returns their count instead of EINTR, so
    // a repeat cannot send or read the same bytes twice.
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// The address is stored as it comes, already in network order; only the port is converted. The
// memset also clears the padding in sockaddr_in.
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

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, rounded up so that a wait never ends early; 0 once
// it has passed.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.2 ms left this gives 1: rounding down to 0 would make poll return at once, before the
  // deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// One poll over `fds`, which goes on after a signal for the time that is left.
int PollAll(pollfd* fds, nfds_t count, int timeoutMs) {
  // A negative time-out has no end to keep track of, so the same poll is simply repeated after a
  // signal.
  if (timeoutMs < 0) {
    int result;
    do {
      result = ::poll(fds, count, -1);
    } while (result < 0 && errno == EINTR);
    return result;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int result = ::poll(fds, count, timeoutMs);
    if (result >= 0 || errno != EINTR) return result;
    // With a 400 ms limit and a signal after 150 ms, the next poll gets about 250 ms. Once the
    // deadline has passed it gets 0, which still checks the descriptors once before reporting a
    // time-out.
    timeoutMs = MillisecondsUntil(deadline);
  }
}

// A message over count spans (send or receive), its parts written to `parts`.
template <typename Span>
msghdr Message(const Span* spans, int count, iovec* parts) {
  for (int i = 0; i < count; ++i) {
    parts[i].iov_base = const_cast<void*>(static_cast<const void*>(spans[i].data));
    parts[i].iov_len = static_cast<size_t>(spans[i].length);
  }
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  return message;
}

// ReceiveScatter with recvmsg flags.
int ReceiveScatterWith(SocketHandle socket, const ReceiveSpan* spans, int count, int flags) {
  // The range is checked before Message fills the fixed array below, which a larger count would
  // overrun. EINVAL lets LastSocketError tell this refusal from a network failure.
  if (count < 0 || count > kMaxReceiveSpans) {
    errno = EINVAL;
    return -1;
  }
  iovec parts[kMaxReceiveSpans];
  msghdr message = Message(spans, count, parts);
  return static_cast<int>(RetryInterrupted([&] { return ::recvmsg(Fd(socket), &message, flags); }));
}

}  // namespace

bool NetworkStartup() {
  return true;
}

void NetworkCleanup() {}

SocketHandle OpenTcpSocket() {
  // SOCK_CLOEXEC sets the flag as the descriptor is made, so no other thread can fork and exec
  // between the two steps and leak the socket to a child.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(Fd(socket));
}

// Turning linger off undoes an earlier SetLinger: close then returns at once and the system goes
// on delivering queued bytes in the background. The option's result is ignored because the
// descriptor has to be closed either way.
void CloseWithoutWaiting(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  linger off;
  off.l_onoff = 0;
  off.l_linger = 0;
  setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(Fd(socket));
}

// Ends only the sending direction: the peer reads what was queued and then gets 0, while this side
// can still receive.
bool ShutdownSend(SocketHandle socket) {
  return ::shutdown(Fd(socket), SHUT_WR) == 0;
}

int LastSocketError() {
  return errno;
}

void SetLastSocketError(int error) {
  errno = error;
}

int NoBufferSpaceError() {
  return ENOBUFS;
}

bool IsWouldBlock(int error) {
  // POSIX allows the two names to have different values, so both are compared.
  return error == EWOULDBLOCK || error == EAGAIN;
}

bool IsConnectInProgress(int error) {
  return error == EINPROGRESS || IsWouldBlock(error);
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  // The current flags are read first so that only O_NONBLOCK changes and other status flags stay
  // as they were.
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

// The timings are set before keep-alive is switched on, so probing does not begin with the system
// defaults, and the first failure stops the chain. With 60, 10 and 3, a silent peer is given up
// after about 60 + 3 * 10 = 90 seconds of idleness.
bool SetKeepAlive(SocketHandle socket, int idleSeconds, int intervalSeconds, int probes) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) &&
         SetIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) &&
         SetIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, probes) &&
         SetIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
}

bool GetKeepAlive(SocketHandle socket, bool* on) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_KEEPALIVE, &value, &length) != 0) return false;
  *on = value != 0;
  return true;
}

// Zero seconds makes the next close drop unsent data and reset the connection; a positive value
// lets close wait up to that long for the data to go out.
bool SetLinger(SocketHandle socket, int seconds) {
  linger value;
  value.l_onoff = 1;
  value.l_linger = seconds;
  return setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

// Reading SO_ERROR also clears it, so a second call reports 0 unless something new has failed. The
// return value says whether the query worked, not whether the socket is healthy.
bool GetPendingError(SocketHandle socket, int* error) {
  socklen_t length = sizeof *error;
  return getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, error, &length) == 0;
}

bool UnreadBytes(SocketHandle socket, int* count) {
  return ioctl(Fd(socket), FIONREAD, count) == 0;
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
  int fd;
  do {
    // accept4 overwrites length with the size of the address it wrote, so it is set again for each
    // try. The outputs are written only after a success.
    length = sizeof peer;
    fd = ::accept4(Fd(socket), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidSocket;
  *peerAddress = peer.sin_addr.s_addr;
  *peerPort = ntohs(peer.sin_port);
  return static_cast<SocketHandle>(fd);
}

bool Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in remote = MakeAddress(address, port);
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    return true;
  }
  if (errno != EINTR) return false;
  // An interrupted connect goes on in the system; calling it again would fail with EALREADY,
  // so wait for its end and read how it went.
  pollfd fd{Fd(socket), POLLOUT, 0};
  // The socket becomes writable both when the connection is made and when it fails, so the wait
  // alone does not tell which; SO_ERROR does.
  if (PollAll(&fd, 1, -1) < 0) return false;
  int error = 0;
  if (!GetPendingError(socket, &error)) return false;
  if (error == 0) return true;
  // SO_ERROR hands the reason over as a value, so it is copied to errno, where LastSocketError
  // finds it as after a direct failure.
  errno = error;
  return false;
}

bool LocalPort(SocketHandle socket, std::uint16_t* port) {
  sockaddr_in local;
  socklen_t length = sizeof local;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  *port = ntohs(local.sin_port);
  return true;
}

// Returns what has arrived, which may be less than length; 0 for a non-zero length means that the
// peer closed its sending side.
int Receive(SocketHandle socket, void* buffer, int length) {
  return static_cast<int>(
      RetryInterrupted([&] { return ::recv(Fd(socket), buffer, static_cast<size_t>(length), 0); }));
}

int ReceiveScatter(SocketHandle socket, const ReceiveSpan* spans, int count) {
  return ReceiveScatterWith(socket, spans, count, 0);
}

// MSG_DONTWAIT applies to this one call, so the socket's own blocking mode is neither consulted
// nor changed.
int ReceiveNoWait(SocketHandle socket, void* buffer, int length) {
  return static_cast<int>(RetryInterrupted(
      [&] { return ::recv(Fd(socket), buffer, static_cast<size_t>(length), MSG_DONTWAIT); }));
}

int ReceiveScatterNoWait(SocketHandle socket, const ReceiveSpan* spans, int count) {
  return ReceiveScatterWith(socket, spans, count, MSG_DONTWAIT);
}

int Send(SocketHandle socket, const void* data, int length) {
  return static_cast<int>(RetryInterrupted(
      [&] { return ::send(Fd(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL); }));
}

int SendGatherNoWait(SocketHandle socket, const SendSpan* spans, int count) {
  if (count < 0 || count > kMaxSendSpans) {
    errno = EINVAL;
    return -1;
  }
  iovec parts[kMaxSendSpans];
  msghdr message = Message(spans, count, parts);
  return static_cast<int>(RetryInterrupted(
      [&] { return ::sendmsg(Fd(socket), &message, MSG_NOSIGNAL | MSG_DONTWAIT); }));
}

// MSG_DONTWAIT already keeps every gather send from waiting, whatever the socket's mode.
int SendGatherNonBlocking(SocketHandle socket, const SendSpan* spans, int count) {
  return SendGatherNoWait(socket, spans, count);
}

int SendGatherWaiting(SocketHandle socket, const SendSpan* spans, int count, int waitMs) {
  // A zero SO_SNDTIMEO means no limit at all, so a wait of 0 has to take the non-waiting path
  // instead.
  if (waitMs <= 0) return SendGatherNoWait(socket, spans, count);
  if (count < 0 || count > kMaxSendSpans) {
    errno = EINVAL;
    return -1;
  }
  timeval limit{};
  // 1500 ms becomes 1 second and 500000 microseconds; tv_usec must stay below one million.
  limit.tv_sec = waitMs / 1000;
  limit.tv_usec = (waitMs % 1000) * 1000;
  const int flags = fcntl(Fd(socket), F_GETFL, 0);
  // The time limit goes in before O_NONBLOCK is cleared, so a failure to set it leaves the
  // socket's mode untouched. The limit only has effect on a blocking socket, which is why the mode
  // must change for the send.
  if (flags < 0 || setsockopt(Fd(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      fcntl(Fd(socket), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return -1;
  }
  iovec parts[kMaxSendSpans];
  msghdr message = Message(spans, count, parts);
  // A blocking send that times out keeps what it took and returns its count, or EAGAIN.
  const int sent = static_cast<int>(
      RetryInterrupted([&] { return ::sendmsg(Fd(socket), &message, MSG_NOSIGNAL); }));
  // The fcntl that restores the caller's mode may change errno, so the send's error is kept across
  // it.
  const int error = errno;
  fcntl(Fd(socket), F_SETFL, flags);
  errno = error;
  return sent;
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
  // 64 entries still fit on the stack and 65 move to the vector; `fds` points at whichever is in
  // use.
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
    // Cleared before the wait, so a time-out or failure leaves no marks from an earlier call.
    entries[i].ready = 0;
  }
  const int result = PollAll(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
  if (result <= 0) return result;
  // poll's own count is not returned, because it includes hang-ups and errors that poll reports
  // unasked. An entry counts here once, and only if something it wanted is ready.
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
  // Zero or less leaves the timeval at zero, which removes the limit and lets a receive wait
  // indefinitely.
  if (timeoutMs > 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
  }
  return setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// The caller must have given the socket the same limit through SetReceiveTimeout, since timeoutMs
// here only governs what happens after a signal. A time-out returns -1 with a would-block error,
// while 0 means that the peer closed.
int ReceiveWaiting(SocketHandle socket, void* buffer, int length, int timeoutMs) {
  // SO_RCVTIMEO bounds the recv itself, so the receive costs one system call.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const ssize_t result = ::recv(Fd(socket), buffer, static_cast<size_t>(length), 0);
    if (result >= 0 || errno != EINTR) return static_cast<int>(result);
    // Another recv would start the socket's limit afresh: wait only for what is left of it.
    if (timeoutMs <= 0) continue;
    pollfd fd{Fd(socket), POLLIN, 0};
    const int ready = PollAll(&fd, 1, MillisecondsUntil(deadline));
    if (ready < 0) return -1;
    if (ready == 0) {
      // poll reports a time-out as 0 without setting errno, so EAGAIN is set to match what a
      // timed-out recv gives.
      errno = EAGAIN;
      return -1;
    }
  }
}

// The result is in network byte order, as MakeAddress expects. Text that inet_addr cannot read
// gives INADDR_NONE.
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

// For a TCP socket on Linux, TIOCOUTQ counts bytes sent but not yet acknowledged as well as those
// still unsent.
bool GetSendQueueBytes(SocketHandle socket, int* bytes) {
  int value = 0;
  if (ioctl(Fd(socket), TIOCOUTQ, &value) != 0) return false;
  *bytes = value;
  return true;
}

}  // namespace platform
}  // namespace kvlink
