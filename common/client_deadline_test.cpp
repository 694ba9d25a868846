// One time-out per frame, and frames that another thread ends: a peer that reads a trickle
// cannot stretch a frame past its time-out, Disconnect and Close end a frame in progress at
// once, and Disconnect and Close of one client on two threads leave nothing half done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "plain/socket_client.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/bytes.h"
#include "testing/connected_client.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using Clock = std::chrono::steady_clock;

constexpr int32_t kLargestPayload = ClientCore::kMaxFrameSize - 7;

using ConnectedClient = testing_support::ConnectedClient<CKvSocketClient>;

// Takes a few bytes per call, slowly: a frame through it runs out of time part way.
class SlowSender final : public PieceSender {
 public:
  int32_t SendPiece(ConnectionId, const platform::SendSpan* spans, int32_t count,
                    int32_t timeoutMs) override {
    int32_t length = 0;
    for (int32_t i = 0; i < count; ++i)
      length += spans[i].length;
    timeouts.push_back(timeoutMs);
    platform::SleepMilliseconds(20);
    return length < 64 ? length : 64;
  }
  std::vector<int32_t> timeouts;
};

TEST(FrameDeadlineTest, PiecesShareTheFrameTimeOutAndATornFrameClosesItsConnection) {
  constexpr int32_t kTimeOutMs = 400;
  ConnectedClient fixture(kTimeOutMs);
  ASSERT_TRUE(fixture.ok);
  const ConnectionId id = fixture.client.core().connection();
  const std::vector<unsigned char> payload = PatternBytes(10000, 4);
  SlowSender sender;
  fixture.client.core().SetPieceSenderForTesting(&sender);
  EXPECT_EQ(E_FAIL, fixture.client.Send(payload.data(), static_cast<int32_t>(payload.size())));
  fixture.client.core().SetPieceSenderForTesting(nullptr);
  // About kTimeOutMs / 20 calls, each handed what was left; a fresh time-out per call would
  // have taken all 157.
  ASSERT_FALSE(sender.timeouts.empty());
  EXPECT_LT(sender.timeouts.size(), 100u);
  EXPECT_LE(sender.timeouts.front(), kTimeOutMs);
  for (std::size_t i = 1; i < sender.timeouts.size(); ++i)
    EXPECT_LE(sender.timeouts[i], sender.timeouts[i - 1]);
  MessengerTestPeer engine(fixture.client.core().engine());
  EXPECT_FALSE(engine.hasOutgoing(id)) << "the torn frame's connection stayed open";
}

TEST(FrameDeadlineTest, APeerThatReadsATrickleCannotStretchAFrame) {
  constexpr int32_t kTimeOutMs = 1000;
  ConnectedClient fixture(kTimeOutMs);
  ASSERT_TRUE(fixture.ok);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // 8 KiB every 100 ms, for longer than any frame may take.
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(12);
    while (!stop && Clock::now() < giveUp) {
      if (fixture.peer->Receive(8192, 100).empty()) platform::SleepMilliseconds(100);
      platform::SleepMilliseconds(100);
    }
    fixture.peer->Reset();
  });
  const std::vector<unsigned char> payload = PatternBytes(kLargestPayload, 5);
  const Clock::time_point begun = Clock::now();
  const KvResult result = fixture.client.Send(payload.data(), kLargestPayload);
  const auto took = Clock::now() - begun;
  stop = true;
  trickle.join();
  EXPECT_EQ(E_FAIL, result);
  EXPECT_LT(took, std::chrono::milliseconds(kTimeOutMs + 3000))
      << "the frame outlived its time-out";
  // Its connection is gone, so nothing follows the torn frame.
  EXPECT_EQ(E_FAIL, fixture.client.Send("x", 1));
}

TEST(FrameEndedByAnotherThreadTest, DisconnectOrCloseEndsAFrameInProgress) {
  struct Case {
    const char* name;
    KvResult (*end)(CKvSocketClient* client);
  };
  const Case cases[] = {
      {"Disconnect", [](CKvSocketClient* client) { return client->Disconnect(); }},
      {"Close", [](CKvSocketClient* client) { return client->Close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than the test waits: only the other thread's call can end the frame in time.
    ConnectedClient fixture(8000);
    ASSERT_TRUE(fixture.ok);
    const std::vector<unsigned char> payload = PatternBytes(kLargestPayload, 6);
    std::atomic<bool> returned{false};
    KvResult result = S_OK;
    Clock::time_point returnedAt;
    std::thread sender([&] {
      result = fixture.client.Send(payload.data(), kLargestPayload);
      returnedAt = Clock::now();
      returned = true;
    });
    platform::SleepMilliseconds(500);  // the peer reads nothing: the frame waits for room
    ASSERT_FALSE(returned.load()) << "the frame did not wait";
    const Clock::time_point endedAt = Clock::now();
    EXPECT_EQ(S_OK, c.end(&fixture.client));
    sender.join();
    EXPECT_EQ(E_FAIL, result);
    EXPECT_LT(returnedAt - endedAt, std::chrono::seconds(3));
  }
}

TEST(DisconnectAndCloseTest, OnTwoThreadsAtOnceBothEndAndTheClientWorksAfter) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  CKvSocketClient client;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
    ASSERT_EQ(S_OK, client.Connect());
    RawPeer peer(listener.AcceptWithin(5000));
    ASSERT_TRUE(peer.connected());
    if (round == 0) {
      // Bytes the peer has not read make a close that lingers last: the widest window for
      // a Disconnect to meet an engine that Close is freeing.
      COstMessenger* engine = client.core().engine();
      const std::vector<unsigned char> chunk(COstMessenger::kReceiveBufferSize, 1);
      for (int call = 0; call < 100; ++call) {
        if (engine->Send(client.core().connection(), chunk.data(),
                         static_cast<int32_t>(chunk.size()),
                         300) != static_cast<int32_t>(chunk.size())) {
          break;
        }
      }
    }
    std::atomic<int> ready{0};
    std::thread a([&] {
      ++ready;
      while (ready < 2) {
      }
      if (round == 0) platform::SleepMilliseconds(100);
      client.Disconnect();  // S_OK or E_FAIL, as the two calls happen to meet
    });
    std::thread b([&] {
      ++ready;
      while (ready < 2) {
      }
      EXPECT_EQ(S_OK, client.Close());
    });
    if (round == 0) {
      platform::SleepMilliseconds(1000);
      peer.Reset();  // ends a linger, if any
    }
    a.join();
    b.join();
    // Whichever came first, Close has freed the engine by now.
    EXPECT_EQ(nullptr, client.core().engine());
    EXPECT_EQ(E_FAIL, client.Disconnect());
  }
  // Closed at the end of each round, and whole again after Open.
  ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
  ASSERT_EQ(S_OK, client.Connect());
  RawPeer peer(listener.AcceptWithin(5000));
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(S_OK, client.Send("abc", 3));
  EXPECT_EQ(10u, peer.Receive(10, 5000).size());
  client.Close();
}

}  // namespace
}  // namespace kvlink
