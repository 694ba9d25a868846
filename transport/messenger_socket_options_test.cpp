#include <gtest/gtest.h>

#include "platform/socket.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;

constexpr int kTimeoutMs = 10000;

// Two engines joined by one connection, and a plain pair beside them whose sockets keep the
// system's settings.
class MessengerSocketOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = StartOnFreePort(&server_.messenger);
    ASSERT_NE(0, port);
    ASSERT_EQ(0, server_.messenger.RegisterHandler(EventRecorder::Callback, &server_.recorder));
    ASSERT_EQ(1, client_.messenger.Start(0));
    id_ = client_.messenger.Connect(kLoopback, port, EventRecorder::Callback, &client_.recorder,
                                    kTimeoutMs);
    ASSERT_GE(id_, COstMessenger::kFirstOutgoingId);
    ASSERT_TRUE(server_.recorder.WaitFor(0, EventConnected).has_value());
    const auto slot = server_.peer.slot(0);
    const auto outgoing = client_.peer.outgoing(id_);
    ASSERT_TRUE(slot.has_value() && slot->connected);
    ASSERT_TRUE(outgoing.has_value());
    accepted_ = slot->socket;
    connected_ = outgoing->socket;
    ASSERT_TRUE(plain_.ok());
  }

  RecordedMessenger server_;
  RecordedMessenger client_;
  testing_support::ConnectedPair plain_;
  ConnectionId id_ = 0;
  platform::SocketHandle accepted_ = platform::kInvalidSocket;
  platform::SocketHandle connected_ = platform::kInvalidSocket;
};

// A receive buffer the program sets stops the system's own sizing of the window (Linux, and
// Windows since Vista), so the engine's sockets keep the size a plain socket has.
TEST_F(MessengerSocketOptionsTest, ReceiveBuffersKeepTheSystemsSize) {
  int plainAccepted = 0;
  int plainConnected = 0;
  ASSERT_TRUE(platform::GetReceiveBufferSize(plain_.server, &plainAccepted));
  ASSERT_TRUE(platform::GetReceiveBufferSize(plain_.client, &plainConnected));
  const struct {
    const char* name;
    platform::SocketHandle socket;
    int expected;
  } cases[] = {{"accepted", accepted_, plainAccepted}, {"connected", connected_, plainConnected}};
  for (const auto& c : cases) {
    int size = 0;
    ASSERT_TRUE(platform::GetReceiveBufferSize(c.socket, &size)) << c.name;
    EXPECT_EQ(c.expected, size) << "the " << c.name << " socket's receive buffer was set";
  }
}

// The server never sends, so only keepalive finds a peer that vanished; the client's sends
// find it themselves.
TEST_F(MessengerSocketOptionsTest, AcceptedConnectionsKeepAlive) {
  bool on = false;
  ASSERT_TRUE(platform::GetKeepAlive(accepted_, &on));
  EXPECT_TRUE(on) << "no keepalive on the accepted connection";
  ASSERT_TRUE(platform::GetKeepAlive(plain_.server, &on));
  EXPECT_FALSE(on) << "a plain socket has keepalive on: the check above proves nothing";
}

// The wrapper itself: on, and on Linux with the asked-for timing.
TEST(SocketKeepAliveTest, SetKeepAliveTurnsItOn) {
  testing_support::ConnectedPair pair;
  ASSERT_TRUE(pair.ok());
  bool on = true;
  ASSERT_TRUE(platform::GetKeepAlive(pair.client, &on));
  EXPECT_FALSE(on);
  ASSERT_TRUE(platform::SetKeepAlive(pair.client, 60, 6, 10));
  ASSERT_TRUE(platform::GetKeepAlive(pair.client, &on));
  EXPECT_TRUE(on);
}

}  // namespace
}  // namespace kvlink
