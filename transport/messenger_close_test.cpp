// Closing connections without waiting on a peer: a peer that ends its side with data still
// queued holds up no host call, a close from another thread ends a send in progress, and a
// refused connect is reported at once, started or not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_connection.h"
#include "testing/messenger_peer.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::RawPeer;
using testing_support::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 10000;
constexpr ConnectionId kUnknownId = COstMessenger::kFirstOutgoingId + 1000;

// An engine with one connection to a raw peer that reads nothing unless told: an outgoing
// connection, or a connection accepted into slot 0.
struct StalledConnection : MessengerConnection {
  bool ok = false;

  explicit StalledConnection(bool outgoing) {
    ok = static_cast<bool>(Open(outgoing ? Side::kOutgoing : Side::kSlot));
  }

  // Sends until the buffers between the engine and the peer are full; the bytes that went out.
  int64_t Fill() {
    const std::vector<unsigned char> chunk(COstMessenger::kReceiveBufferSize, 7);
    int64_t total = 0;
    for (int call = 0; call < 200; ++call) {
      const int32_t sent =
          engine.messenger.Send(id, chunk.data(), static_cast<int32_t>(chunk.size()), 300);
      if (sent < 0) return -1;
      total += sent;
      if (sent != static_cast<int32_t>(chunk.size())) return total;
    }
    return -1;
  }
};

TEST(PeerEndsItsSideTest, HostCallsGoOnAndTheQueuedBytesStillArrive) {
  for (bool outgoing : {true, false}) {
    SCOPED_TRACE(outgoing ? "outgoing connection" : "slot");
    StalledConnection connection(outgoing);
    ASSERT_TRUE(connection.ok);
    const int64_t queued = connection.Fill();
    ASSERT_GT(queued, 0);
    ASSERT_TRUE(platform::ShutdownSend(connection.remote->socket()));
    ASSERT_TRUE(connection.engine.recorder.WaitFor(connection.id, EventClosed).has_value());
    platform::SleepMilliseconds(200);  // the worker closes the connection now
    // A close that waited for the stalled peer under the engine's locks would hold this for
    // up to the linger time.
    const Clock::time_point begun = Clock::now();
    EXPECT_EQ(-2, connection.engine.messenger.CloseConnection(kUnknownId));
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(3));
    // The peer still reads: it gets every byte that went out, then an orderly end.
    const std::vector<unsigned char> got =
        connection.remote->Receive(static_cast<std::size_t>(queued), 30000);
    EXPECT_EQ(static_cast<std::size_t>(queued), got.size());
    EXPECT_TRUE(SeesEndOfStream(connection.remote.get()));
  }
}

TEST(CloseEndsSendTest, ASendInProgressGivesUpWhenAnotherThreadClosesOrStops) {
  struct Case {
    const char* name;
    void (*close)(StalledConnection* connection);
  };
  const Case cases[] = {
      {"CloseConnection",
       [](StalledConnection* c) { EXPECT_EQ(1, c->engine.messenger.CloseConnection(c->id)); }},
      {"Stop", [](StalledConnection* c) { EXPECT_EQ(1, c->engine.messenger.Stop()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledConnection connection(true);
    ASSERT_TRUE(connection.ok);
    std::atomic<int32_t> lastResult{0};
    std::atomic<bool> returned{false};
    Clock::time_point returnedAt;
    std::thread sender([&] {
      const std::vector<unsigned char> chunk(COstMessenger::kReceiveBufferSize, 3);
      const int32_t length = static_cast<int32_t>(chunk.size());
      int32_t result = length;
      // Longer than the test would wait: only the close can end this send in time.
      for (int call = 0; call < 200 && result == length; ++call)
        result = connection.engine.messenger.Send(connection.id, chunk.data(), length, 8000);
      returnedAt = Clock::now();
      lastResult = result;
      returned = true;
    });
    platform::SleepMilliseconds(1000);  // the buffers are full and the send waits for room
    ASSERT_FALSE(returned.load()) << "the send did not wait";
    const Clock::time_point closedAt = Clock::now();
    c.close(&connection);
    sender.join();
    EXPECT_EQ(-1, lastResult.load());
    EXPECT_LT(returnedAt - closedAt, std::chrono::seconds(3));
    EXPECT_EQ(-1, connection.engine.messenger.Send(connection.id, "x", 1, 100));
  }
}

TEST(RefusedConnectTest, IsReportedAtOnceWhetherStartedOrNot) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started (blocking branch)" : "never started (non-blocking branch)");
    RecordedMessenger engine;
    if (started) {
      ASSERT_EQ(1, engine.messenger.Start(0));
    }
    const uint16_t port = testing_support::FreePort();  // nothing listens there now
    ASSERT_NE(0, port);
    const Clock::time_point begun = Clock::now();
    const int32_t id =
        engine.messenger.Connect(kLoopback, port, EventRecorder::Callback, &engine.recorder, 8000);
    const auto took = Clock::now() - begun;
    EXPECT_EQ(-1, id);
    EXPECT_NE(COstMessenger::kConnectTimedOut, engine.peer.lastError())
        << "the refusal went unseen until the time-out";
    EXPECT_NE(0, engine.peer.lastError());
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_EQ(0u, engine.recorder.count());
  }
}

}  // namespace
}  // namespace kvlink
