#include "testing/loopback.h"

#include <algorithm>

#include "platform/thread.h"

namespace kvlink {
namespace testing_support {

using platform::kInvalidSocket;

std::uint16_t FreePort() {
  return FreeTestPort();
}

LoopbackListener::LoopbackListener(int backlog) {
  // A test port rather than one of the system's choice, which the kernel hands to the next
  // program that binds port 0, such as a tool looking for a free port.
  port_ = StartOnTestPort([&](std::uint16_t port) {
    socket_ = platform::OpenTcpSocket();
    if (socket_ == kInvalidSocket) return true;  // no socket at all: not worth another port
    if (platform::Bind(socket_, platform::ParseIPv4(kLoopback), port) &&
        platform::Listen(socket_, backlog)) {
      return true;
    }
    // Each attempt opens its own socket, so a failed one is closed here; the reset keeps ok()
    // false if this was the last port tried.
    platform::CloseSocket(socket_);
    socket_ = kInvalidSocket;
    return false;
  });
  // The lambda also returns true when no socket could be opened, so the port it stopped at must
  // not be reported.
  if (socket_ == kInvalidSocket) port_ = 0;
}

LoopbackListener::~LoopbackListener() {
  platform::CloseSocket(socket_);
}

platform::SocketHandle LoopbackListener::AcceptWithin(int timeoutMs) {
  platform::PollEntry entry{socket_, platform::kReadable, 0};
  if (platform::WaitForReadiness(&entry, 1, timeoutMs) <= 0) return kInvalidSocket;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  return platform::Accept(socket_, &address, &port);
}

bool RawPeer::Connect(std::uint16_t port) {
  // Drops an earlier connection first, since its handle would be lost when socket_ is overwritten.
  Close();
  socket_ = platform::OpenTcpSocket();
  if (socket_ == kInvalidSocket) return false;
  if (!platform::Connect(socket_, platform::ParseIPv4(kLoopback), port)) {
    Close();
    return false;
  }
  return true;
}

bool RawPeer::SendAll(const void* data, std::size_t length) {
  const unsigned char* position = static_cast<const unsigned char*>(data);
  while (length > 0) {
    // Send takes an int length, so large buffers go in pieces of at most 1 MiB: 3,000,000 bytes go
    // as 1,048,576 twice and then 902,848, if each send takes its whole piece.
    const int piece = length > (1u << 20) ? (1 << 20) : static_cast<int>(length);
    const int sent = platform::Send(socket_, position, piece);
    if (sent <= 0) return false;
    position += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::vector<unsigned char> RawPeer::Receive(std::size_t count, int timeoutMs) {
  std::vector<unsigned char> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<unsigned char> chunk(1 << 16);
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    platform::PollEntry entry{socket_, platform::kReadable, 0};
    // Waiting in 10 ms slices brings the loop back to check the deadline.
    if (platform::WaitForReadiness(&entry, 1, 10) <= 0) continue;
    // Never reads past `count`; later bytes stay in the socket for the next call. For 70,000
    // bytes, a full first chunk of 65,536 leaves a limit of 4,464.
    const std::size_t want = std::min(chunk.size(), count - out.size());
    const int got = platform::Receive(socket_, chunk.data(), static_cast<int>(want));
    if (got <= 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  return out;
}

std::vector<unsigned char> RawPeer::ReceiveUntilQuiet(int idleMs) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> chunk(1 << 16);
  for (;;) {
    platform::PollEntry entry{socket_, platform::kReadable, 0};
    // The idle time starts anew after each piece, so a peer that keeps sending can hold this loop
    // far longer than idleMs.
    if (platform::WaitForReadiness(&entry, 1, idleMs) <= 0) break;
    const int got = platform::Receive(socket_, chunk.data(), static_cast<int>(chunk.size()));
    if (got <= 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  return out;
}

void RawPeer::Close() {
  platform::CloseSocket(socket_);
  // Forgetting the handle keeps the destructor from closing it again, when its number may already
  // belong to another socket.
  socket_ = kInvalidSocket;
}

void RawPeer::Reset() {
  if (socket_ == kInvalidSocket) return;
  // Must come before the close: a zero linger time is what turns it into a reset.
  platform::SetLinger(socket_, 0);
  Close();
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the clock, so even a time-out of 0 evaluates it once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::SleepMilliseconds(1);
  }
  return true;
}

ConnectedPair::ConnectedPair() {
  if (!listener.ok()) return;
  client = platform::OpenTcpSocket();
  if (client == kInvalidSocket) return;
  // Connecting before accepting works on one thread because the system completes the handshake
  // from the listener's backlog.
  if (!platform::Connect(client, platform::ParseIPv4(kLoopback), listener.port())) return;
  server = listener.AcceptWithin(5000);
}

ConnectedPair::~ConnectedPair() {
  platform::CloseSocket(client);
  platform::CloseSocket(server);
}

std::vector<unsigned char> ReceiveBytes(platform::SocketHandle socket, std::size_t count) {
  std::vector<unsigned char> received(count);
  std::size_t got = 0;
  while (got < count) {
    const int n = platform::Receive(socket, received.data() + got, static_cast<int>(count - got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  received.resize(got);
  return received;
}

std::vector<platform::SocketHandle> FillAcceptQueue(const LoopbackListener& listener) {
  std::vector<platform::SocketHandle> fillers;
  for (int i = 0; i < 32; ++i) {
    const platform::SocketHandle socket = platform::OpenTcpSocket();
    if (socket == platform::kInvalidSocket) break;
    fillers.push_back(socket);
    platform::SetNonBlocking(socket, true);
    if (platform::Connect(socket, platform::ParseIPv4(kLoopback), listener.port())) continue;
    platform::PollEntry entry{socket, platform::kWritable, 0};
    // Zero means still pending after 500 ms, so the queue is full; the pending socket is among
    // those returned.
    if (platform::WaitForReadiness(&entry, 1, 500) == 0) return fillers;
  }
  for (platform::SocketHandle socket : fillers)
    platform::CloseSocket(socket);
  return {};
}

}  // namespace testing_support
}  // namespace kvlink
