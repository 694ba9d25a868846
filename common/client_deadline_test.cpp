// A frame's time-out counts only while nothing moves, and frames that another thread ends: a
// frame lasts while its bytes move and fails a time-out after they stop, Disconnect and Close
// end a frame in progress at once, and Disconnect and Close of one client on two threads leave
// nothing half done.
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
#include "testing/wire.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using Clock = std::chrono::steady_clock;

constexpr int32_t kLargestPayload = ClientCore::kMaxFrameSize - 7;

using ConnectedClient = testing_support::ConnectedClient<CKvSocketClient>;

// Stands in for an engine that moves bytes slowly, then not at all: while `moving`, each call
// takes `callMs` and sends at most `most` bytes; once `moving` is false it waits the window it
// was given, as the engine does for a peer that takes nothing, and sends nothing.
class SlowSender final : public PieceSender {
 public:
  SlowSender(int callMs, int32_t most) : callMs_(callMs), most_(most) {}

  int32_t SendPiece(ConnectionId, const platform::SendSpan* spans, int32_t count, int32_t timeoutMs,
                    int32_t*) override {
    int32_t length = 0;
    for (int32_t i = 0; i < count; ++i)
      length += spans[i].length;
    timeouts.push_back(timeoutMs);
    if (!moving) {
      platform::SleepMilliseconds(timeoutMs);
      return 0;
    }
    platform::SleepMilliseconds(callMs_);
    lastMoved = Clock::now();
    return length < most_ ? length : most_;
  }

  std::atomic<bool> moving{true};
  Clock::time_point lastMoved = Clock::now();
  std::vector<int32_t> timeouts;

 private:
  const int callMs_;
  const int32_t most_;
};

// A frame goes on for as long as its bytes move, far past its time-out, whether the engine
// takes them a few at a time or whole pieces slowly; once they stop, it fails after the
// time-out from the last byte that moved, not before, and its torn frame's connection closes.
TEST(FrameProgressTest, AFrameLastsWhileBytesMoveAndFailsATimeOutAfterTheyStop) {
  constexpr int32_t kTimeOutMs = 400;
  struct Case {
    const char* name;
    int32_t payload;
    int callMs;
    int32_t most;
  };
  const Case cases[] = {
      {"a few bytes a call", 5000, 20, 64},
      {"whole pieces, slowly", 3 * ClientCore::kMaxPiece + 100, 300, ClientCore::kMaxPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool stops : {false, true}) {
      SCOPED_TRACE(stops ? "the bytes stop" : "the bytes keep moving");
      ConnectedClient fixture(kTimeOutMs);
      ASSERT_TRUE(fixture.ok);
      const ConnectionId id = fixture.client.core().connection();
      const std::vector<unsigned char> payload = PatternBytes(c.payload, 4);
      SlowSender sender(c.callMs, c.most);
      fixture.link.UseSender(&sender);
      std::thread stopper;
      if (stops) {
        stopper = std::thread([&] {
          platform::SleepMilliseconds(2 * kTimeOutMs);
          sender.moving = false;
        });
      }
      const Clock::time_point begun = Clock::now();
      const KvResult result = fixture.client.Send(payload.data(), c.payload);
      const Clock::time_point ended = Clock::now();
      if (stopper.joinable()) stopper.join();
      fixture.link.UseSender(nullptr);
      MessengerTestPeer engine(fixture.link.engine());
      for (const int32_t window : sender.timeouts)
        EXPECT_LE(window, kTimeOutMs);
      if (!stops) {
        EXPECT_EQ(S_OK, result);
        EXPECT_GT(ended - begun, std::chrono::milliseconds(2 * kTimeOutMs))
            << "the frame did not outlast its time-out";
        EXPECT_TRUE(engine.hasOutgoing(id));
        continue;
      }
      EXPECT_EQ(E_FAIL, result);
      const auto stalled = ended - sender.lastMoved;
      // After a short call the client counts from that call's start, at most callMs before its
      // bytes moved; after a whole piece from its end. A scheduler's delay only adds.
      const int earlyMs = c.most < ClientCore::kMaxPiece ? c.callMs : 0;
      EXPECT_GE(stalled, std::chrono::milliseconds(kTimeOutMs - earlyMs - 5))
          << "the frame failed while its bytes had moved moments ago";
      EXPECT_LT(stalled, std::chrono::milliseconds(kTimeOutMs + 3000));
      EXPECT_FALSE(engine.hasOutgoing(id)) << "the torn frame's connection stayed open";
    }
  }
}

// Against a real peer that reads slowly, the largest frame takes several times its time-out,
// succeeds, and arrives whole.
TEST(FrameProgressTest, APeerThatReadsSlowlyGetsTheLargestFrameWhole) {
  constexpr int32_t kTimeOutMs = 1000;
  ConnectedClient fixture(kTimeOutMs);
  ASSERT_TRUE(fixture.ok);
  const std::vector<unsigned char> payload = PatternBytes(kLargestPayload, 5);
  const std::vector<unsigned char> frame = wire::PlainFrame(payload);
  const std::size_t frameSize = frame.size();
  std::vector<unsigned char> received;
  std::thread reader([&] {
    // 64 KiB every 50 ms, about 1.3 MB/s, until the frame is in or far too long has passed.
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    while (received.size() < frameSize && Clock::now() < giveUp) {
      const std::vector<unsigned char> got =
          fixture.peer->Receive(std::min<std::size_t>(65536, frameSize - received.size()), 50);
      received.insert(received.end(), got.begin(), got.end());
      platform::SleepMilliseconds(50);
    }
  });
  const Clock::time_point begun = Clock::now();
  const KvResult result = fixture.client.Send(payload.data(), kLargestPayload);
  const auto took = Clock::now() - begun;
  reader.join();
  EXPECT_EQ(S_OK, result);
  EXPECT_GT(took, std::chrono::milliseconds(kTimeOutMs)) << "the peer read too fast to show it";
  EXPECT_TRUE(frame == received) << "the frame arrived changed or cut, " << received.size()
                                 << " of " << frameSize << " bytes";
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
  testing_support::TestClientLink link;
  CKvSocketClient client(link);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
    ASSERT_EQ(S_OK, client.Connect());
    RawPeer peer(listener.AcceptWithin(5000));
    ASSERT_TRUE(peer.connected());
    if (round == 0) {
      // Bytes the peer has not read make a close that lingers last: the widest window for
      // a Disconnect to meet an engine that Close is freeing.
      COstMessenger* engine = link.engine();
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
    EXPECT_EQ(nullptr, link.engine());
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
