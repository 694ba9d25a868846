// Pausing and resuming one connection's receiving, and the worker's timer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_connection.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::RawPeer;
using testing_support::WaitUntil;

constexpr int kTimeoutMs = 10000;

// A running messenger with one connection, in either table, and the raw peer at its other end.
class PauseTest : public MessengerConnection, public ::testing::TestWithParam<Side> {
 protected:
  ::testing::AssertionResult Open() { return MessengerConnection::Open(GetParam()); }
};

// While paused, the peer's bytes and its close wait in TCP; resumed, they come in order.
TEST_P(PauseTest, APausedConnectionIsReadOnlyOnceResumed) {
  ASSERT_TRUE(Open());
  COstMessenger& messenger = engine.messenger;
  EventRecorder& recorder = engine.recorder;
  ASSERT_TRUE(remote->SendAll("ab", 2));
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(id) == 2; }));
  EXPECT_EQ(1, messenger.PauseReceive(id));
  EXPECT_TRUE(messenger.IsConnected(id));
  ASSERT_TRUE(remote->SendAll("cde", 3));
  remote->Close();
  platform::SleepMilliseconds(300);
  EXPECT_EQ(2u, recorder.DataSize(id)) << "read while paused";
  EXPECT_FALSE(recorder.WaitForEnd(id, 0).has_value()) << "its close was seen while paused";
  EXPECT_EQ(1, messenger.ResumeReceive(id));
  const auto end = recorder.WaitForEnd(id, kTimeoutMs);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(EventClosed, end->code);
  EXPECT_EQ(std::vector<unsigned char>({'a', 'b', 'c', 'd', 'e'}), recorder.DataFor(id));
}

INSTANTIATE_TEST_SUITE_P(BothTables, PauseTest, ::testing::Values(Side::kSlot, Side::kOutgoing),
                         [](const ::testing::TestParamInfo<Side>& info) {
                           return SideName(info.param);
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
