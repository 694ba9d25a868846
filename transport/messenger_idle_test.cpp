// An engine whose sockets are quiet waits without using the CPU, also after host operations
// and traffic have woken its worker.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/process.h"
#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::LoopbackListener;
using testing_support::RawPeer;

constexpr int kTimeoutMs = 10000;

// The process's CPU time while it sleeps for `ms`: nothing but idle engines runs meanwhile.
double CpuSecondsWhileIdle(int ms) {
  const double before = platform::ProcessCpuSeconds();
  platform::SleepMilliseconds(ms);
  return platform::ProcessCpuSeconds() - before;
}

TEST(MessengerIdleTest, AWokenEngineGoesBackToWaitingWithoutSpinning) {
  LoopbackListener remote;
  ASSERT_TRUE(remote.ok());
  RecordedMessenger engine;
  COstMessenger& messenger = engine.messenger;
  const uint16_t port = StartOnFreePort(&messenger);
  ASSERT_NE(0, port);
  // Every host operation below signals the worker's wait, and the traffic ends it too.
  ASSERT_EQ(0, messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder));
  RawPeer slotPeer;
  ASSERT_TRUE(slotPeer.Connect(port));
  ASSERT_TRUE(engine.recorder.WaitFor(0, EventConnected).has_value());
  RawPeer secondSlotPeer;
  ASSERT_TRUE(secondSlotPeer.Connect(port));
  ASSERT_TRUE(engine.recorder.WaitFor(1, EventConnected).has_value());
  const ConnectionId outgoingId =
      messenger.Connect(testing_support::kLoopback, remote.port(), EventRecorder::Callback,
                        &engine.recorder, kTimeoutMs);
  ASSERT_GE(outgoingId, COstMessenger::kFirstOutgoingId);
  RawPeer outgoingPeer(remote.AcceptWithin(kTimeoutMs));
  ASSERT_TRUE(outgoingPeer.connected());
  ASSERT_TRUE(slotPeer.SendAll("abc", 3));
  ASSERT_TRUE(outgoingPeer.SendAll("de", 2));
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return engine.recorder.DataSize(0) == 3 && engine.recorder.DataSize(outgoingId) == 2;
  }));
  ASSERT_EQ(3, messenger.Send(0, "xyz", 3, kTimeoutMs));
  ASSERT_EQ(1, messenger.CloseConnection(1));
  secondSlotPeer.Close();

  // A worker that spins takes most of a core natively and a third of one under Wine (whose
  // server does much of each wait), even on a loaded machine; an idle one takes next to
  // nothing. The bound lies far from both.
  platform::SleepMilliseconds(100);
  const double busy = CpuSecondsWhileIdle(1000);
  EXPECT_LT(busy, 0.05) << "an idle engine used " << busy << " s of CPU in 1 s";
  // Still serving: the wait was for the sockets, not stuck.
  ASSERT_TRUE(slotPeer.SendAll("f", 1));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return engine.recorder.DataSize(0) == 4; }));
}

TEST(MessengerIdleTest, AnEngineWithoutSocketsIdlesToo) {
  RecordedMessenger engine;
  ASSERT_EQ(1, engine.messenger.Start(0));
  ASSERT_EQ(0, engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder));
  platform::SleepMilliseconds(100);
  const double busy = CpuSecondsWhileIdle(1000);
  EXPECT_LT(busy, 0.05) << "an engine with nothing to poll used " << busy << " s of CPU in 1 s";
}

}  // namespace
}  // namespace kvlink
