/*
 * Wraps Winsock TCP over IPv4 behind plain functions that take a SocketHandle and report failure
 * as false, -1 or kInvalidSocket. The reason for a failed Winsock call stays in the calling
 * thread's last-error slot, so read LastSocketError before making another socket call.
 * NetworkStartup must succeed before a socket is opened. The timed operations do not rely on
 * socket timeouts: ReceiveWaiting and SendGatherWaiting first go through WaitForReadiness, which
 * is built on select, and then make an ordinary receive or send.
 */
#include "platform/socket.h"

// FD_SETSIZE sizes only the sets kept on the stack: a larger wait builds its sets on the heap.
#define FD_SETSIZE 64
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: SIO_KEEPALIVE_VALS and struct tcp_keepalive.
#include <mstcpip.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace kvlink {
namespace platform {

namespace {

SOCKET Sock(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// The address is stored as given, so it must already be in network byte order, as ParseIPv4
// returns it; the port comes in host order and is swapped here. Port 8080 (0x1F90) is laid out as
// the bytes 1F 90.
sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in result;
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = address;
  result.sin_port = htons(port);
  return result;
}

bool SetIntOption(SocketHandle socket, int level, int name, int value) {
  return setsockopt(Sock(socket), level, name, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0;
}

// A select set of any size: Windows Sockets reads fd_count entries of fd_array, whatever
// FD_SETSIZE was, so a set beyond it is an fd_set header followed by a longer array.
class SocketSet {
 public:
  // Up to 64 sockets fit in local_; 65 or more move the set to heap_. The vector is made of SOCKET
  // so that the array behind the header is aligned for its entries.
  explicit SocketSet(int capacity) {
    if (capacity > FD_SETSIZE) {
      heap_.resize(kHeaderSlots + static_cast<std::size_t>(capacity));
      set_ = reinterpret_cast<fd_set*>(heap_.data());
    }
    set_->fd_count = 0;
  }
  // set_ may point at this object's own local_, so a copied pointer would refer to the wrong
  // object.
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  // Checks neither room nor duplicates: the caller must add no more sockets than the capacity
  // given to the constructor.
  void Add(SOCKET socket) { Array()[set_->fd_count++] = socket; }
  fd_set* get() { return set_; }
  bool Has(SOCKET socket) const {
    const SOCKET* array = Array();
    for (u_int i = 0; i < set_->fd_count; ++i) {
      if (array[i] == socket) return true;
    }
    return false;
  }

 private:
  // Header size rounded up to whole SOCKET slots. In a 64-bit build fd_array starts at byte 8, so
  // (8 + 7) / 8 gives 1 slot, and a set for 100 sockets takes 101.
  static constexpr std::size_t kHeaderSlots =
      (offsetof(fd_set, fd_array) + sizeof(SOCKET) - 1) / sizeof(SOCKET);

  SOCKET* Array() const {
    return reinterpret_cast<SOCKET*>(reinterpret_cast<unsigned char*>(set_) +
                                     offsetof(fd_set, fd_array));
  }

  fd_set local_;
  std::vector<SOCKET> heap_;
  fd_set* set_ = &local_;
};

}  // namespace

bool NetworkStartup() {
  // Asks for Winsock 2.2. Winsock counts successful start-ups, so each needs its own
  // NetworkCleanup.
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void NetworkCleanup() {
  WSACleanup();
}

SocketHandle OpenTcpSocket() {
  SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    // Older stacks lack WSA_FLAG_NO_HANDLE_INHERIT; clear the inherit flag by hand there.
    socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) return kInvalidSocket;
    // An inherited handle would keep the connection open in a child process after this one closes
    // its own.
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  }
  return static_cast<SocketHandle>(socket);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) closesocket(Sock(socket));
}

// With lingering off, closesocket returns at once and the system goes on sending queued data in
// the background. This also overrides a time set earlier by SetLinger.
void CloseWithoutWaiting(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  linger off;
  off.l_onoff = 0;
  off.l_linger = 0;
  setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
  closesocket(Sock(socket));
}

// Ends the sending side only: the peer reads end of stream after the queued data, and this side
// can still receive.
bool ShutdownSend(SocketHandle socket) {
  return shutdown(Sock(socket), SD_SEND) == 0;
}

int LastSocketError() {
  return WSAGetLastError();
}

void SetLastSocketError(int error) {
  WSASetLastError(error);
}

int NoBufferSpaceError() {
  return WSAENOBUFS;
}

bool IsWouldBlock(int error) {
  return error == WSAEWOULDBLOCK;
}

// A non-blocking connect that has started reports WSAEWOULDBLOCK on Windows, not WSAEINPROGRESS,
// so the test is the same as IsWouldBlock.
bool IsConnectInProgress(int error) {
  return error == WSAEWOULDBLOCK;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ioctlsocket(Sock(socket), FIONBIO, &mode) == 0;
}

bool SetReuseAddress(SocketHandle socket) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

// Asks for exclusive use of the address, because SO_REUSEADDR on Windows would let another socket
// bind a port that is already being listened on. It must be set before Bind.
bool SetListenerAddressReuse(SocketHandle socket) {
  return SetIntOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

bool GetReceiveBufferSize(SocketHandle socket, int* size) {
  int length = sizeof *size;
  return getsockopt(Sock(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(size), &length) ==
         0;
}

bool SetReceiveBufferSize(SocketHandle socket, int size) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, size);
}

// Takes seconds, while Windows wants milliseconds: 30 becomes 30000. The probe count is ignored
// because tcp_keepalive has no field for it.
bool SetKeepAlive(SocketHandle socket, int idleSeconds, int intervalSeconds, int /*probes*/) {
  tcp_keepalive values;
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(idleSeconds) * 1000u;
  values.keepaliveinterval = static_cast<u_long>(intervalSeconds) * 1000u;
  DWORD returned = 0;
  return WSAIoctl(Sock(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                  nullptr, nullptr) == 0;
}

bool GetKeepAlive(SocketHandle socket, bool* on) {
  BOOL value = FALSE;
  int length = sizeof value;
  if (getsockopt(Sock(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&value),
                 &length) != 0)
    return false;
  *on = value != FALSE;
  return true;
}

bool SetLinger(SocketHandle socket, int seconds) {
  linger value;
  value.l_onoff = 1;
  value.l_linger = static_cast<u_short>(seconds);
  return setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                    sizeof value) == 0;
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same error. The return
// value tells only whether the query worked; the pending error is in *error.
bool GetPendingError(SocketHandle socket, int* error) {
  int length = sizeof *error;
  return getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(error), &length) ==
         0;
}

bool UnreadBytes(SocketHandle socket, int* count) {
  // The count is unsigned and is capped to fit an int: 3000000000 is reported as 2147483647
  // instead of turning negative.
  u_long unread = 0;
  if (ioctlsocket(Sock(socket), FIONREAD, &unread) != 0) return false;
  *count = unread > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int>(unread);
  return true;
}

bool Bind(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in local = MakeAddress(address, port);
  return ::bind(Sock(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool Listen(SocketHandle socket, int backlog) {
  return ::listen(Sock(socket), backlog) == 0;
}

SocketHandle Accept(SocketHandle socket, std::uint32_t* peerAddress, std::uint16_t* peerPort) {
  sockaddr_in peer;
  int length = sizeof peer;
  const SOCKET accepted = ::accept(Sock(socket), reinterpret_cast<sockaddr*>(&peer), &length);
  if (accepted == INVALID_SOCKET) return kInvalidSocket;
  // Done for each accepted socket, as accept has no flag for it. The peer's address is then handed
  // out in network order and its port in host order, the same convention that Bind and Connect
  // take.
  SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  *peerAddress = peer.sin_addr.s_addr;
  *peerPort = ntohs(peer.sin_port);
  return static_cast<SocketHandle>(accepted);
}

bool Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in remote = MakeAddress(address, port);
  return ::connect(Sock(socket), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

// Useful after Bind with port 0, when the system picks the port.
bool LocalPort(SocketHandle socket, std::uint16_t* port) {
  sockaddr_in local;
  int length = sizeof local;
  if (getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  *port = ntohs(local.sin_port);
  return true;
}

// For a non-zero length, 0 means that the peer has closed its sending side; -1 means an error,
// including would-block.
int Receive(SocketHandle socket, void* buffer, int length) {
  const int result = ::recv(Sock(socket), static_cast<char*>(buffer), length, 0);
  return result == SOCKET_ERROR ? -1 : result;
}

int ReceiveNoWait(SocketHandle socket, void* buffer, int length) {
  return Receive(socket, buffer, length);
}

int ReceiveScatter(SocketHandle socket, const ReceiveSpan* spans, int count) {
  // The count must fit the fixed array below. WSAEINVAL is set by hand because no Winsock call has
  // run to leave a reason.
  if (count < 0 || count > kMaxReceiveSpans) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  WSABUF parts[kMaxReceiveSpans];
  for (int i = 0; i < count; ++i) {
    parts[i].buf = static_cast<char*>(spans[i].data);
    parts[i].len = static_cast<ULONG>(spans[i].length);
  }
  DWORD received = 0;
  // WSARecv reads flags as well as writing it, so it must start at zero. The null overlapped
  // pointer makes the call an ordinary synchronous one, even on a socket opened for overlapped
  // use.
  DWORD flags = 0;
  const int result =
      WSARecv(Sock(socket), parts, static_cast<DWORD>(count), &received, &flags, nullptr, nullptr);
  return result == SOCKET_ERROR ? -1 : static_cast<int>(received);
}

int Send(SocketHandle socket, const void* data, int length) {
  const int result = ::send(Sock(socket), static_cast<const char*>(data), length, 0);
  return result == SOCKET_ERROR ? -1 : result;
}

namespace {

// With switchMode the socket is left blocking afterwards, whatever it was before, so pass true
// only for a socket that is normally blocking. The result may be less than the total of the spans.
int GatherSend(SocketHandle socket, const SendSpan* spans, int count, bool switchMode) {
  if (count < 0 || count > kMaxSendSpans) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  WSABUF parts[kMaxSendSpans];
  for (int i = 0; i < count; ++i) {
    parts[i].buf = static_cast<char*>(const_cast<void*>(spans[i].data));
    parts[i].len = static_cast<ULONG>(spans[i].length);
  }
  // Windows Sockets has no per-call flag: a blocking socket is non-blocking for this one call.
  if (switchMode && !SetNonBlocking(socket, true)) return -1;
  DWORD sent = 0;
  const int result =
      WSASend(Sock(socket), parts, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr);
  // Saved before the mode is switched back, since that call can overwrite the last error that the
  // caller needs to tell would-block from a real failure.
  const int error = result == SOCKET_ERROR ? WSAGetLastError() : 0;
  if (switchMode) SetNonBlocking(socket, false);
  if (result == SOCKET_ERROR) {
    WSASetLastError(error);
    return -1;
  }
  return static_cast<int>(sent);
}

}  // namespace

// SendGatherWaiting never makes a socket blocking here, so a plain receive cannot wait.
int ReceiveScatterNoWait(SocketHandle socket, const ReceiveSpan* spans, int count) {
  return ReceiveScatter(socket, spans, count);
}

int SendGatherNoWait(SocketHandle socket, const SendSpan* spans, int count) {
  return GatherSend(socket, spans, count, true);
}

int SendGatherNonBlocking(SocketHandle socket, const SendSpan* spans, int count) {
  return GatherSend(socket, spans, count, false);
}

int SendGatherWaiting(SocketHandle socket, const SendSpan* spans, int count, int waitMs) {
  // kException is watched too, because Windows reports a failed non-blocking connect there and not
  // as writable.
  PollEntry entry{socket, kWritable | kException, 0};
  // A negative wait is raised to 0, since WaitForReadiness takes it as no limit. Running out of
  // time is not a failure here: the send is still tried, and a full non-blocking socket then
  // reports would-block itself.
  if (WaitForReadiness(&entry, 1, waitMs < 0 ? 0 : waitMs) < 0) return -1;
  return GatherSend(socket, spans, count, false);
}

// Returns how many entries are ready, 0 on timeout or -1 on error. At least one entry must want
// something, as Winsock's select refuses three empty sets.
int WaitForReadiness(PollEntry* entries, int count, int timeoutMs) {
  if (count < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  SocketSet readSet(count), writeSet(count), exceptSet(count);
  for (int i = 0; i < count; ++i) {
    // Cleared first, so that the early returns on error or timeout leave no stale flags from an
    // earlier wait.
    entries[i].ready = 0;
    if (entries[i].wanted & kReadable) readSet.Add(Sock(entries[i].socket));
    if (entries[i].wanted & kWritable) writeSet.Add(Sock(entries[i].socket));
    if (entries[i].wanted & kException) exceptSet.Add(Sock(entries[i].socket));
  }
  timeval limit;
  // Splits the limit into seconds and microseconds: 2500 ms gives 2 and 500000. A negative limit
  // passes a null pointer to select instead, which waits until something happens.
  limit.tv_sec = timeoutMs < 0 ? 0 : timeoutMs / 1000;
  limit.tv_usec = timeoutMs < 0 ? 0 : (timeoutMs % 1000) * 1000;
  const int result =
      select(0, readSet.get(), writeSet.get(), exceptSet.get(), timeoutMs < 0 ? nullptr : &limit);
  if (result == SOCKET_ERROR) return -1;
  if (result == 0) return 0;
  int readyCount = 0;
  for (int i = 0; i < count; ++i) {
    // select has cut each set down to its ready sockets, so membership now means readiness. The
    // mask with wanted matters when one socket appears in two entries: each gets only the events
    // it asked for.
    unsigned ready = 0;
    if (readSet.Has(Sock(entries[i].socket))) ready |= kReadable;
    if (writeSet.Has(Sock(entries[i].socket))) ready |= kWritable;
    if (exceptSet.Has(Sock(entries[i].socket))) ready |= kException;
    entries[i].ready = ready & entries[i].wanted;
    if (entries[i].ready != 0) ++readyCount;
  }
  return readyCount;
}

bool SetReceiveTimeout(SocketHandle socket, int timeoutMs) {
  // Under Wine 8.0 a blocking recv with SO_RCVTIMEO set stalled for good while other threads
  // polled, so the socket keeps no limit and ReceiveWaiting waits for readiness instead.
  (void)timeoutMs;
  // True says only that the handle is not kInvalidSocket. The limit is not remembered, so it must
  // be given to ReceiveWaiting on each call.
  return socket != kInvalidSocket;
}

int ReceiveWaiting(SocketHandle socket, void* buffer, int length, int timeoutMs) {
  PollEntry entry{socket, kReadable, 0};
  // Zero and negative limits both mean no limit. A timeout returns -1, just as an error does, and
  // nothing has been read in either case.
  if (WaitForReadiness(&entry, 1, timeoutMs > 0 ? timeoutMs : -1) <= 0) return -1;
  return Receive(socket, buffer, length);
}

// Text that is not an address gives INADDR_NONE (0xFFFFFFFF), the same value as 255.255.255.255.
std::uint32_t ParseIPv4(const char* text) {
  return inet_addr(text);
}

bool SetNoDelay(SocketHandle socket, bool on) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool GetNoDelay(SocketHandle socket, bool* on) {
  // Windows may write a single byte (BOOL or char alike): start from zero.
  DWORD value = 0;
  int length = sizeof value;
  if (getsockopt(Sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value),
                 &length) != 0) {
    return false;
  }
  *on = value != 0;
  return true;
}

bool GetSendQueueBytes(SocketHandle socket, int* bytes) {
  // Windows Sockets has no cheap query of the unacknowledged bytes.
  (void)socket;
  (void)bytes;
  // *bytes is left untouched, so a caller must check the result before using it.
  return false;
}

}  // namespace platform
}  // namespace kvlink
