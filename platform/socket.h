// TCP/IPv4 sockets: the calls the engine needs, on Windows Sockets 2 or BSD sockets. A signal
// that lands during a call never fails it: the call goes on where it was (POSIX EINTR).
#ifndef KVLINK_PLATFORM_SOCKET_H_
#define KVLINK_PLATFORM_SOCKET_H_

#include <cstdint>

namespace kvlink {
namespace platform {

// Wide enough for a Windows SOCKET and a POSIX descriptor alike.
using SocketHandle = std::uintptr_t;
constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// IPv4 addresses are kept in network byte order, ports in host byte order.
constexpr std::uint32_t kAnyAddress = 0;
constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;
constexpr int kAddressTextSize = 16;

// Windows Sockets start-up and clean-up (version 2.2); no-ops elsewhere. Calls nest.
bool NetworkStartup();
void NetworkCleanup();

// A new AF_INET stream socket, not inherited by child processes; kInvalidSocket on failure.
SocketHandle OpenTcpSocket();
void CloseSocket(SocketHandle socket);
// Closes at once whatever linger time the socket has: bytes still queued go out afterwards and
// the connection ends with an orderly close, as if no linger had been set.
void CloseWithoutWaiting(SocketHandle socket);
// Ends this side's sending with an orderly close; the socket can still receive.
bool ShutdownSend(SocketHandle socket);

// The error of the calling thread's last failed socket call (WSAGetLastError or errno).
int LastSocketError();
// Makes `error` what LastSocketError gives next on this thread (WSASetLastError or errno).
void SetLastSocketError(int error);
// The error of a call that found no buffer space (WSAENOBUFS or ENOBUFS).
int NoBufferSpaceError();
bool IsWouldBlock(int error);
// The error of a non-blocking connect that is still under way.
bool IsConnectInProgress(int error);

// Each returns true on success; LastSocketError tells why not.
bool SetNonBlocking(SocketHandle socket, bool nonBlocking);
bool SetReuseAddress(SocketHandle socket);
// Address reuse for a listening socket that no other socket may take over: SO_EXCLUSIVEADDRUSE
// on Windows, where SO_REUSEADDR would let another process bind the port; SO_REUSEADDR elsewhere,
// where it only permits rebinding while old connections linger in TIME_WAIT.
bool SetListenerAddressReuse(SocketHandle socket);
bool GetReceiveBufferSize(SocketHandle socket, int* size);
bool SetReceiveBufferSize(SocketHandle socket, int size);
// TCP keepalive: the first probe after `idleSeconds` without traffic, then one every
// `intervalSeconds`; after `probes` unanswered the connection fails (ETIMEDOUT). Windows
// (SIO_KEEPALIVE_VALS) sends 10 probes whatever `probes` says.
bool SetKeepAlive(SocketHandle socket, int idleSeconds, int intervalSeconds, int probes);
// Whether keepalive is on (SO_KEEPALIVE).
bool GetKeepAlive(SocketHandle socket, bool* on);
// Linger on close for `seconds`; 0 makes close reset the connection.
bool SetLinger(SocketHandle socket, int seconds);
// Reads and clears SO_ERROR.
bool GetPendingError(SocketHandle socket, int* error);
// How many received bytes wait to be read (FIONREAD); false on failure.
bool UnreadBytes(SocketHandle socket, int* count);

bool Bind(SocketHandle socket, std::uint32_t address, std::uint16_t port);
bool Listen(SocketHandle socket, int backlog);
// kInvalidSocket on failure; otherwise the peer's address and port.
SocketHandle Accept(SocketHandle socket, std::uint32_t* peerAddress, std::uint16_t* peerPort);
bool Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port);
bool LocalPort(SocketHandle socket, std::uint16_t* port);

// Returns the byte count, 0 when the peer closed, -1 on failure.
int Receive(SocketHandle socket, void* buffer, int length);
// One run of room in a scatter receive.
struct ReceiveSpan {
  void* data;
  int length;
};

constexpr int kMaxReceiveSpans = 2;

// Receive into at most kMaxReceiveSpans spans, filled in order; returns as Receive does.
int ReceiveScatter(SocketHandle socket, const ReceiveSpan* spans, int count);
// Receive and ReceiveScatter that never wait, even while SendGatherWaiting on another thread
// has the socket blocking.
int ReceiveNoWait(SocketHandle socket, void* buffer, int length);
int ReceiveScatterNoWait(SocketHandle socket, const ReceiveSpan* spans, int count);
// Returns the byte count or -1; a vanished peer is an error, never a signal.
int Send(SocketHandle socket, const void* data, int length);

// One run of bytes in a gather send.
struct SendSpan {
  const void* data;
  int length;
};

constexpr int kMaxSendSpans = 16;

// Sends from at most kMaxSendSpans spans, in order, as much as the stack takes at once without
// waiting for room. Returns the byte count, or -1 (IsWouldBlock when nothing fit). A vanished
// peer is an error, never a signal. For blocking sockets: on Windows the socket is switched to
// non-blocking for the call and back to blocking after it.
int SendGatherNoWait(SocketHandle socket, const SendSpan* spans, int count);
// SendGatherNoWait for a socket that SetNonBlocking made non-blocking and that stays so: no mode
// switch on any system (under Wine each switch costs a round trip to the wineserver).
int SendGatherNonBlocking(SocketHandle socket, const SendSpan* spans, int count);
// For a non-blocking socket: sends from the spans, waiting at most waitMs in all for room (0:
// no wait), and returns as SendGatherNoWait does (IsWouldBlock when nothing went in the time).
// On Linux the one call blocks with SO_SNDTIMEO, which a sender far from its peer needs to keep
// the link full; on Windows a timed-out blocking send leaves the socket unusable, so it waits
// for writability and sends what fits.
int SendGatherWaiting(SocketHandle socket, const SendSpan* spans, int count, int waitMs);

enum Readiness : unsigned {
  kReadable = 1u,
  kWritable = 2u,
  kException = 4u,
};

struct PollEntry {
  SocketHandle socket;
  unsigned wanted;  // Readiness bits to wait for
  unsigned ready;   // set by WaitForReadiness
};

// Waits up to timeoutMs (negative: no limit) until one of the entries, however many, is ready.
// Returns the number of ready entries, 0 on time-out, -1 on failure. A signal that interrupts
// the wait does not end it: it goes on for the time that is left.
int WaitForReadiness(PollEntry* entries, int count, int timeoutMs);

// Gives the blocking receives of ReceiveWaiting a limit of timeoutMs without bytes (0 or
// negative: none); false on failure.
bool SetReceiveTimeout(SocketHandle socket, int timeoutMs);
// One blocking receive with no readiness wait before it where the system allows: returns as
// Receive does, or -1 once the limit passed without bytes. timeoutMs repeats the limit given
// to SetReceiveTimeout (on Windows the wait is bounded by it instead of by the socket); a signal
// that interrupts the receive leaves the limit as it was, not started again.
int ReceiveWaiting(SocketHandle socket, void* buffer, int length, int timeoutMs);

// Dotted text to address, as inet_addr does: kNoAddress when the text is not an address.
std::uint32_t ParseIPv4(const char* text);
// Address to NUL-terminated dotted text.
void FormatIPv4(std::uint32_t address, char (&text)[kAddressTextSize]);

// A port on 127.0.0.1 that the system handed out a moment ago (bound to port 0, then
// closed); 0 if none could be had. Starts Windows Sockets for the call itself.
std::uint16_t FindFreeLoopbackPort();

// Sends small writes at once instead of holding them back until earlier bytes are acknowledged;
// `on` false lets the stack hold them back again (Nagle's algorithm).
bool SetNoDelay(SocketHandle socket, bool on = true);
// Whether SetNoDelay is in force on the socket.
bool GetNoDelay(SocketHandle socket, bool* on);
// The bytes the socket's send queue holds, sent and not yet acknowledged or not yet sent;
// false where the system does not say (Windows).
bool GetSendQueueBytes(SocketHandle socket, int* bytes);

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_SOCKET_H_
