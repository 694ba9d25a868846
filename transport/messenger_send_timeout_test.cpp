// Send's time-out of 0 is a bound of 1 ms, not "no limit": against a peer that stopped reading
// every call comes back at once with what the stack took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/bytes.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::LoopbackListener;
using testing_support::RawPeer;
using testing_support::WaitUntil;

constexpr int kTimeoutMs = 10000;

TEST(MessengerSendTimeOutTest, ZeroTimeOutReturnsPromptlyToAPeerThatStoppedReading) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RecordedMessenger engine;
  COstMessenger& messenger = engine.messenger;
  ASSERT_EQ(1, messenger.Start(0));  // blocking sockets, as the clients use them
  const ConnectionId id = messenger.Connect(testing_support::kLoopback, listener.port(),
                                            EventRecorder::Callback, &engine.recorder, kTimeoutMs);
  ASSERT_GE(id, COstMessenger::kFirstOutgoingId);
  RawPeer peer(listener.AcceptWithin(kTimeoutMs));
  ASSERT_TRUE(peer.connected());

  constexpr int kMostCalls = 200;  // far more than the buffers of a loopback connection hold
  const auto piece = testing_support::PatternBytes(COstMessenger::kReceiveBufferSize, 9);
  std::atomic<bool> done{false};
  int64_t sent = 0;
  int32_t shortResult = -100;
  double slowestSeconds = 0;
  std::thread sender([&] {
    for (int call = 0; call < kMostCalls; ++call) {
      const auto start = std::chrono::steady_clock::now();
      const int32_t result =
          messenger.Send(id, piece.data(), static_cast<int32_t>(piece.size()), 0);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (seconds > slowestSeconds) slowestSeconds = seconds;
      if (result > 0) sent += result;
      if (result != COstMessenger::kReceiveBufferSize) {
        shortResult = result;
        break;
      }
    }
    done = true;
  });
  // A Send that waits without limit is freed by a reset of the peer, so the test fails, not hangs.
  const bool ended = WaitUntil([&] { return done.load(); }, 30000);
  if (!ended) peer.Reset();
  sender.join();
  ASSERT_TRUE(ended) << "a Send with time-out 0 to a peer that does not read never returned";
  ASSERT_GE(shortResult, 0) << "the connection failed instead of timing out";
  // Each call is bounded by 1 ms; far more than that is a wait the caller did not ask for.
  EXPECT_LT(slowestSeconds, 5.0) << "a Send with time-out 0 took " << slowestSeconds << " s";
  // What went out is what the peer reads once it reads again, and no more.
  const std::vector<unsigned char> received = peer.Receive(static_cast<std::size_t>(sent), 60000);
  EXPECT_EQ(static_cast<std::size_t>(sent), received.size());
  std::size_t firstWrong = 0;
  while (firstWrong < received.size() && received[firstWrong] == piece[firstWrong % piece.size()])
    ++firstWrong;
  EXPECT_EQ(received.size(), firstWrong) << "the bytes that went out are not the ones sent";
  EXPECT_TRUE(peer.ReceiveUntilQuiet(300).empty()) << "more went out than reported";
}

// A Send's time-out counts only while the peer takes nothing: against a peer that reads slowly,
// pieces whose sends last several times the time-out all go out whole.
TEST(MessengerSendTimeOutTest, ASendLastsWhileThePeerTakesBytes) {
  constexpr int32_t kShortTimeoutMs = 300;
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RecordedMessenger engine;
  COstMessenger& messenger = engine.messenger;
  ASSERT_EQ(1, messenger.Start(0));
  const ConnectionId id = messenger.Connect(testing_support::kLoopback, listener.port(),
                                            EventRecorder::Callback, &engine.recorder, kTimeoutMs);
  ASSERT_GE(id, COstMessenger::kFirstOutgoingId);
  RawPeer peer(listener.AcceptWithin(kTimeoutMs));
  ASSERT_TRUE(peer.connected());
  constexpr int kPieces = 6;
  const auto piece = testing_support::PatternBytes(COstMessenger::kReceiveBufferSize, 3);
  std::size_t received = 0;
  std::thread reader([&] {
    // 16 KiB every 20 ms, about 0.8 MB/s, until every piece is in or far too long has passed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < kPieces * piece.size() && std::chrono::steady_clock::now() < giveUp) {
      received += peer.Receive(16384, 20).size();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  double slowestSeconds = 0;
  for (int call = 0; call < kPieces; ++call) {
    const auto start = std::chrono::steady_clock::now();
    int32_t written = -5;
    EXPECT_EQ(COstMessenger::kReceiveBufferSize,
              messenger.Send(id, piece.data(), static_cast<int32_t>(piece.size()), kShortTimeoutMs,
                             &written))
        << "call " << call;
    EXPECT_EQ(COstMessenger::kReceiveBufferSize, written);
    slowestSeconds =
        std::max(slowestSeconds,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  reader.join();
  EXPECT_EQ(kPieces * piece.size(), received);
  EXPECT_GT(slowestSeconds, 2.0 * kShortTimeoutMs / 1000) << "no send outlasted its time-out";
}

// A Send that a close from another thread ends, or that meets a reset, says how many bytes
// went out before it failed: after a close, exactly what the peer then reads.
TEST(MessengerSendTimeOutTest, AFailedSendReportsTheBytesThatWentOut) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the peer resets" : "a close from another thread");
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    RecordedMessenger engine;
    COstMessenger& messenger = engine.messenger;
    ASSERT_EQ(1, messenger.Start(0));
    const ConnectionId id =
        messenger.Connect(testing_support::kLoopback, listener.port(), EventRecorder::Callback,
                          &engine.recorder, kTimeoutMs);
    ASSERT_GE(id, COstMessenger::kFirstOutgoingId);
    RawPeer peer(listener.AcceptWithin(kTimeoutMs));
    ASSERT_TRUE(peer.connected());
    const auto piece = testing_support::PatternBytes(COstMessenger::kReceiveBufferSize, 8);
    std::atomic<int64_t> sent{0};
    std::atomic<int> calls{0};
    int32_t failed = 0;
    int32_t written = -5;
    std::thread sender([&] {
      for (int call = 0; call < 500; ++call) {
        ++calls;
        const int32_t result =
            messenger.Send(id, piece.data(), static_cast<int32_t>(piece.size()), 60000, &written);
        if (result != COstMessenger::kReceiveBufferSize) {
          failed = result;
          return;
        }
        sent += result;
      }
    });
    // The peer reads nothing: once the count stands still, the send waits for room.
    for (int64_t seen = -1; sent != seen;) {
      seen = sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (reset) {
      peer.Reset();
    } else {
      EXPECT_EQ(1, messenger.CloseConnection(id));
    }
    sender.join();
    EXPECT_EQ(-1, failed);
    EXPECT_GE(written, 0);
    EXPECT_LT(written, COstMessenger::kReceiveBufferSize);
    if (reset) continue;
    const std::vector<unsigned char> wire = peer.ReceiveUntilQuiet(2000);
    EXPECT_EQ(static_cast<std::size_t>(sent + written), wire.size())
        << sent << " in whole pieces and " << written << " of the last";
  }
}

}  // namespace
}  // namespace kvlink
