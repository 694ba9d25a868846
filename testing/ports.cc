#include "testing/ports.h"

#include <atomic>

#include "platform/process.h"

namespace kvlink {
namespace testing_support {

namespace {

// Ids of processes started together lie close: a large odd factor spreads their walks' starts.
unsigned WalkStart() {
  static const unsigned start =
      static_cast<unsigned>((platform::CurrentProcessId() * 2654435761ul) % kTestPortCount);
  return start;
}

std::atomic<unsigned> walked{0};

// True when a socket could bind the port on every local address, as the servers do.
bool Bindable(std::uint16_t port) {
  if (!platform::NetworkStartup()) return false;
  bool free = false;
  const platform::SocketHandle probe = platform::OpenTcpSocket();
  if (probe != platform::kInvalidSocket) {
    // The servers' own reuse rule, so a port with connections lingering in TIME_WAIT counts.
    platform::SetListenerAddressReuse(probe);
    free = platform::Bind(probe, platform::kAnyAddress, port);
    platform::CloseSocket(probe);
  }
  platform::NetworkCleanup();
  return free;
}

}  // namespace

std::uint16_t NextTestPort() {
  const unsigned step = walked.fetch_add(1);
  return static_cast<std::uint16_t>(kFirstTestPort + (WalkStart() + step) % kTestPortCount);
}

std::uint16_t StartOnTestPort(const std::function<bool(std::uint16_t port)>& start) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const std::uint16_t port = NextTestPort();
    if (start(port)) return port;
  }
  return 0;
}

std::uint16_t FreeTestPort() {
  return StartOnTestPort(Bindable);
}

RefusingPort::RefusingPort() {
  networkStarted_ = platform::NetworkStartup();
  socket_ = platform::OpenTcpSocket();
  if (socket_ == platform::kInvalidSocket) return;
  // Bound by the system's choice and never listening: no one else can have the port meanwhile.
  if (!platform::Bind(socket_, platform::ParseIPv4("127.0.0.1"), 0) ||
      !platform::LocalPort(socket_, &port_)) {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
    port_ = 0;
  }
}

RefusingPort::~RefusingPort() {
  platform::CloseSocket(socket_);
  if (networkStarted_) platform::NetworkCleanup();
}

}  // namespace testing_support
}  // namespace kvlink
