// Ports for the tests' servers and listeners. Every address here is 127.0.0.1.
//
// Test ports come from 20000-31999, below every system's ephemeral range (Linux hands out
// 32768-60999, Windows and Wine 49152-65535), so no outgoing connection anywhere on the machine
// can take one between choosing it and listening on it. Each process walks the range from a
// place set by its id, so test programs running side by side rarely meet; when they do, the
// start fails and the next port is tried.
#ifndef KVLINK_TESTING_PORTS_H_
#define KVLINK_TESTING_PORTS_H_

#include <cstdint>
#include <functional>

#include "platform/socket.h"

namespace kvlink {
namespace testing_support {

constexpr std::uint16_t kFirstTestPort = 20000;
constexpr std::uint16_t kTestPortCount = 12000;
// How many ports a start tries before giving up; far more than side-by-side programs hold.
constexpr int kStartAttempts = 64;

// The next port of this process's walk; each call gives another, so no two servers of one
// process are handed the same port.
std::uint16_t NextTestPort();

// Calls start(port) on NextTestPort()s until it returns true: the port it started on, or 0 after
// kStartAttempts refusals. start must leave nothing listening when it returns false.
std::uint16_t StartOnTestPort(const std::function<bool(std::uint16_t port)>& start);

// A port of the walk that nothing listened on a moment ago, for code that listens later or in
// another process. Prefer StartOnTestPort, which leaves no gap between the check and the start.
std::uint16_t FreeTestPort();

// A port on 127.0.0.1 that nothing listens on while this object lives: it holds the port bound
// and never listens, so connects to it are refused, no other socket can listen on 127.0.0.1
// there, and the system hands the port to no outgoing connection.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // 0 when no port could be held.
  std::uint16_t port() const { return port_; }

 private:
  bool networkStarted_ = false;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_PORTS_H_
