#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;

constexpr int kTimeoutMs = 10000;

// True when a receive on the socket, with nothing to read, fails with would-block at once
// instead of waiting; `unblock` ends a receive that waits, so the check itself never hangs.
bool ReceiveFailsAtOnce(platform::SocketHandle socket, const std::function<void()>& unblock) {
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  std::atomic<int> error{0};
  std::thread receiver([&] {
    unsigned char byte = 0;
    result = platform::Receive(socket, &byte, 1);
    error = platform::LastSocketError();
    done = true;
  });
  const bool returned = testing_support::WaitUntil([&] { return done.load(); }, 5000);
  if (!returned) unblock();
  receiver.join();
  return returned && result.load() == -1 && platform::IsWouldBlock(error.load());
}

// Both ends of a connection between two engines stay non-blocking while the engines hold them,
// so that no send of theirs has to switch a socket's mode.
TEST(MessengerSocketModeTest, ConnectionSocketsStayNonBlockingWhileHeld) {
  RecordedMessenger server;
  RecordedMessenger client;
  const uint16_t port = StartOnFreePort(&server.messenger);
  ASSERT_NE(0, port);
  ASSERT_EQ(0, server.messenger.RegisterHandler(EventRecorder::Callback, &server.recorder));
  ASSERT_EQ(1, client.messenger.Start(0));
  ASSERT_TRUE(client.peer.blockingMode()) << "the connect below takes the blocking-mode branch";
  const ConnectionId id = client.messenger.Connect(kLoopback, port, EventRecorder::Callback,
                                                   &client.recorder, kTimeoutMs);
  ASSERT_GE(id, COstMessenger::kFirstOutgoingId);
  ASSERT_TRUE(server.recorder.WaitFor(0, EventConnected).has_value());
  const auto outgoing = client.peer.outgoing(id);
  const auto slot = server.peer.slot(0);
  ASSERT_TRUE(outgoing.has_value());
  ASSERT_TRUE(slot.has_value() && slot->connected);

  EXPECT_TRUE(ReceiveFailsAtOnce(slot->socket, [&] { client.messenger.CloseConnection(id); }))
      << "the accepted socket blocks";
  EXPECT_TRUE(ReceiveFailsAtOnce(outgoing->socket, [&] { server.messenger.Stop(); }))
      << "the connected socket blocks";

  // And both still carry frames both ways after the checks.
  ASSERT_EQ(3, client.messenger.Send(id, "abc", 3, kTimeoutMs));
  ASSERT_EQ(2, server.messenger.Send(0, "xy", 2, kTimeoutMs));
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    std::string bytes;
    for (const RecordedEvent& event : server.recorder.events()) {
      if (event.id == 0 && event.code == EventData)
        bytes.append(event.data.begin(), event.data.end());
    }
    return bytes == "abc";
  }));
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    std::string bytes;
    for (const RecordedEvent& event : client.recorder.events()) {
      if (event.id == id && event.code == EventData)
        bytes.append(event.data.begin(), event.data.end());
    }
    return bytes == "xy";
  }));
}

}  // namespace
}  // namespace kvlink
