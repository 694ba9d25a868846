// Pausing and resuming one connection's receiving, and the worker's timer.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::RawPeer;
using testing_support::WaitUntil;

constexpr int kTimeoutMs = 10000;

enum class Side { kSlot, kOutgoing };

// A running messenger with one connection (an accepted slot or an outgoing record) and the
// raw peer at its other end.
class PauseTest : public ::testing::TestWithParam<Side> {
 protected:
  bool Open() {
    if (GetParam() == Side::kSlot) {
      const uint16_t port = StartOnFreePort(&engine_.messenger);
      if (port == 0) return false;
      engine_.messenger.RegisterHandler(EventRecorder::Callback, &engine_.recorder);
      remote_ = std::make_unique<RawPeer>();
      id_ = 0;
      return remote_->Connect(port) && engine_.recorder.WaitFor(id_, EventConnected).has_value();
    }
    if (!listener_.ok() || engine_.messenger.Start(0) != 1) return false;
    id_ = engine_.messenger.Connect(kLoopback, listener_.port(), EventRecorder::Callback,
                                    &engine_.recorder, kTimeoutMs);
    const platform::SocketHandle accepted = listener_.AcceptWithin(kTimeoutMs);
    if (id_ < 0 || accepted == platform::kInvalidSocket) return false;
    remote_ = std::make_unique<RawPeer>(accepted);
    return true;
  }

  LoopbackListener listener_;
  RecordedMessenger engine_;
  ConnectionId id_ = -1;
  std::unique_ptr<RawPeer> remote_;
};

// While paused, the peer's bytes and its close wait in TCP; resumed, they come in order.
TEST_P(PauseTest, APausedConnectionIsReadOnlyOnceResumed) {
  ASSERT_TRUE(Open());
  COstMessenger& messenger = engine_.messenger;
  EventRecorder& recorder = engine_.recorder;
  ASSERT_TRUE(remote_->SendAll("ab", 2));
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(id_) == 2; }));
  EXPECT_EQ(1, messenger.PauseReceive(id_));
  EXPECT_TRUE(messenger.IsConnected(id_));
  ASSERT_TRUE(remote_->SendAll("cde", 3));
  remote_->Close();
  platform::SleepMilliseconds(300);
  EXPECT_EQ(2u, recorder.DataSize(id_)) << "read while paused";
  EXPECT_FALSE(recorder.WaitForEnd(id_, 0).has_value()) << "its close was seen while paused";
  EXPECT_EQ(1, messenger.ResumeReceive(id_));
  const auto end = recorder.WaitForEnd(id_, kTimeoutMs);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(EventClosed, end->code);
  EXPECT_EQ(std::vector<unsigned char>({'a', 'b', 'c', 'd', 'e'}), recorder.DataFor(id_));
}

INSTANTIATE_TEST_SUITE_P(BothTables, PauseTest, ::testing::Values(Side::kSlot, Side::kOutgoing),
                         [](const ::testing::TestParamInfo<Side>& info) {
                           return info.param == Side::kSlot ? "Slot" : "Outgoing";
                         });

TEST(PauseReceiveTest, OnlyAConnectionCanBePaused) {
  RecordedMessenger engine;
  ASSERT_NE(0, StartOnFreePort(&engine.messenger));
  engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder);
  for (ConnectionId id : {-1, 0, 31, 32, COstMessenger::kFirstOutgoingId, 1000}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(engine.messenger.IsConnected(id));
    EXPECT_EQ(-2, engine.messenger.PauseReceive(id));
    EXPECT_EQ(-2, engine.messenger.ResumeReceive(id));
  }
}

// A pause belongs to the connection: the next one accepted into the slot is read at once.
TEST(PauseReceiveTest, ASlotsNextConnectionIsNotPaused) {
  RecordedMessenger engine;
  const uint16_t port = StartOnFreePort(&engine.messenger);
  ASSERT_NE(0, port);
  engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder);
  {
    RawPeer first;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(engine.recorder.WaitFor(0, EventConnected).has_value());
    ASSERT_EQ(1, engine.messenger.PauseReceive(0));
    ASSERT_EQ(1, engine.messenger.CloseConnection(0));
  }
  RawPeer second;
  ASSERT_TRUE(second.Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return engine.recorder.CountOf(0, EventConnected) == 2; }));
  ASSERT_TRUE(second.SendAll("x", 1));
  EXPECT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(0) == 1; }, kTimeoutMs));
}

// Armed from a host thread while the worker waits without limit: one call, on the worker,
// with the context given; a later time asked for meanwhile does not put it off or repeat it.
TEST(TimerTest, AnArmedTimerCallsBackOnceOnTheWorker) {
  RecordedMessenger engine;
  ASSERT_EQ(1, engine.messenger.Start(0));
  platform::SleepMilliseconds(50);  // the worker is in its wait by now, or soon
  engine.messenger.ArmTimer(EventRecorder::Callback, &engine.recorder, 30);
  engine.messenger.ArmTimer(EventRecorder::Callback, &engine.recorder, 60000);
  const auto fired = engine.recorder.WaitFor(-1, EventTimer, 30000);
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(&engine.recorder, fired->context);
  EXPECT_EQ(0, fired->errorCode);
  EXPECT_NE(std::this_thread::get_id(), fired->thread);
  platform::SleepMilliseconds(300);
  EXPECT_EQ(1u, engine.recorder.CountOf(-1, EventTimer));
  // Armed again, it fires again.
  engine.messenger.ArmTimer(EventRecorder::Callback, &engine.recorder, 0);
  EXPECT_TRUE(WaitUntil([&] { return engine.recorder.CountOf(-1, EventTimer) == 2; }, kTimeoutMs));
}

}  // namespace
}  // namespace kvlink
