// Send's time-out of 0 is a bound of 1 ms, not "no limit": against a peer that stopped reading
// every call comes back at once with what the stack took.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kvlink
