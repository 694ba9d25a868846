#include "testing/ports.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "testing/loopback.h"

namespace kvlink {
namespace {

using testing_support::kFirstTestPort;
using testing_support::kStartAttempts;
using testing_support::kTestPortCount;
using testing_support::NetworkScope;
using testing_support::NextTestPort;
using testing_support::RefusingPort;
using testing_support::StartOnTestPort;

// A raw listener on 127.0.0.1; closed with the object.
class RawListener {
 public:
  RawListener() : socket_(platform::OpenTcpSocket()) {}
  ~RawListener() { platform::CloseSocket(socket_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  bool Listen(std::uint16_t port) {
    return socket_ != platform::kInvalidSocket &&
           platform::Bind(socket_, platform::ParseIPv4(testing_support::kLoopback), port) &&
           platform::Listen(socket_, 5);
  }

 private:
  NetworkScope network_;
  platform::SocketHandle socket_;
};

// The walk stays below every ephemeral range and gives each caller a port of its own.
TEST(TestPortsTest, TheWalkStaysInItsRangeAndRepeatsNoPort) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 500; ++i) {
    const std::uint16_t port = NextTestPort();
    EXPECT_GE(port, kFirstTestPort);
    EXPECT_LT(port, kFirstTestPort + kTestPortCount);
    EXPECT_LT(port, 32768) << "inside Linux's ephemeral range";
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
  }
}

TEST(TestPortsTest, AStartGoesOnPastAPortAnotherSocketListensOn) {
  // The walk goes from port to port, so the one after the next is known: hold it.
  const std::uint16_t before = NextTestPort();
  const std::uint16_t held =
      static_cast<std::uint16_t>(kFirstTestPort + (before - kFirstTestPort + 1) % kTestPortCount);
  RawListener other;
  other.Listen(held);  // or another program holds it already: in use either way
  RawListener ours;
  std::vector<std::uint16_t> tried;
  const std::uint16_t port = StartOnTestPort([&](std::uint16_t candidate) {
    tried.push_back(candidate);
    return ours.Listen(candidate);
  });
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(held, tried[0]);
  EXPECT_EQ(tried.back(), port);
  EXPECT_NE(held, port);
}

TEST(TestPortsTest, AStartThatNeverSucceedsGivesUpWithZero) {
  int calls = 0;
  EXPECT_EQ(0, StartOnTestPort([&](std::uint16_t) { return ++calls, false; }));
  EXPECT_EQ(kStartAttempts, calls);
}

TEST(TestPortsTest, ARefusingPortRefusesConnectsAndCannotBeListenedOn) {
  RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  testing_support::RawPeer peer;
  EXPECT_FALSE(peer.Connect(refusing.port()));
  RawListener other;
  EXPECT_FALSE(other.Listen(refusing.port())) << "another socket took the held port";
}

}  // namespace
}  // namespace kvlink
