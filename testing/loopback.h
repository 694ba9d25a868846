// Loopback helpers shared by the unit tests. Every address here is 127.0.0.1.
#ifndef KVLINK_TESTING_LOOPBACK_H_
#define KVLINK_TESTING_LOOPBACK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "testing/bytes.h"
#include "testing/ports.h"

namespace kvlink {
namespace testing_support {

constexpr const char* kLoopback = "127.0.0.1";

// Keeps Windows Sockets started for the lifetime of the object.
class NetworkScope {
 public:
  NetworkScope() { platform::NetworkStartup(); }
  ~NetworkScope() { platform::NetworkCleanup(); }
  NetworkScope(const NetworkScope&) = delete;
  NetworkScope& operator=(const NetworkScope&) = delete;
};

// A port of the tests' range that nothing listened on a moment ago (FreeTestPort). A server
// should start through StartOnTestPort instead, and a refused connect go to a RefusingPort.
std::uint16_t FreePort();

// A listening socket on 127.0.0.1 on a test port (StartOnTestPort); ok() false when none listens.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 5);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return socket_ != platform::kInvalidSocket; }
  std::uint16_t port() const { return port_; }
  platform::SocketHandle socket() const { return socket_; }
  // Waits up to timeoutMs for a connection; kInvalidSocket if none came.
  platform::SocketHandle AcceptWithin(int timeoutMs);

 private:
  NetworkScope network_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
};

// A connected pair over loopback: `client` connected to an accepted `server` end; ok() false
// when either is missing. Closes both.
struct ConnectedPair {
  LoopbackListener listener;
  platform::SocketHandle client = platform::kInvalidSocket;
  platform::SocketHandle server = platform::kInvalidSocket;

  ConnectedPair();
  ~ConnectedPair();
  ConnectedPair(const ConnectedPair&) = delete;
  ConnectedPair& operator=(const ConnectedPair&) = delete;
  bool ok() const {
    return client != platform::kInvalidSocket && server != platform::kInvalidSocket;
  }
};

// Reads a blocking `socket` until `count` bytes came or a receive failed or saw the end.
std::vector<unsigned char> ReceiveBytes(platform::SocketHandle socket, std::size_t count);

// Opens non-blocking connections to `listener` until one stays pending: its accept queue is
// full and further connection requests go unanswered. Returns the sockets (the caller closes
// them), or none if the queue never filled.
std::vector<platform::SocketHandle> FillAcceptQueue(const LoopbackListener& listener);

// A plain blocking TCP peer, to put exact bytes on the wire or read them off it.
class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(platform::SocketHandle accepted) : socket_(accepted) {}
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connect(std::uint16_t port);
  bool connected() const { return socket_ != platform::kInvalidSocket; }
  platform::SocketHandle socket() const { return socket_; }
  bool SendAll(const void* data, std::size_t length);
  bool SendAll(const std::vector<unsigned char>& bytes) {
    return SendAll(bytes.data(), bytes.size());
  }
  // Reads until `count` bytes came, the peer closed, or timeoutMs passed.
  std::vector<unsigned char> Receive(std::size_t count, int timeoutMs);
  // Reads whatever arrives until the peer closes or nothing arrives for idleMs.
  std::vector<unsigned char> ReceiveUntilQuiet(int idleMs);
  void Close();
  // Closes with a reset instead of an orderly shutdown.
  void Reset();

 private:
  NetworkScope network_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

// Wine's sockets read a peer's reset as an orderly close; tests of reset handling skip that one
// expectation there.
using platform::RunningUnderWine;

// Polls `condition` every millisecond until it holds or timeoutMs passed.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_LOOPBACK_H_
