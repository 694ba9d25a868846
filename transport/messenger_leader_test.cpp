// A host thread that leads the engine's poll cycle: its events run on that thread while it
// leads, the worker takes the cycle back afterwards, one leader at a time, and Stop ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_connection.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::WaitUntil;

constexpr int kTimeoutMs = 10000;

// What a leader waits for: a flag another thread (or its own callback) sets.
int FlagSet(void* flag) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? COstMessenger::kLeadDone
                                                       : COstMessenger::kLeadOn;
}

// Until the recorder holds `bytes` bytes of data from `id`.
struct DataWanted {
  EventRecorder* recorder;
  ConnectionId id;
  std::size_t bytes;
  static int Done(void* self) {
    const DataWanted* wanted = static_cast<DataWanted*>(self);
    return wanted->recorder->DataSize(wanted->id) >= wanted->bytes ? COstMessenger::kLeadDone
                                                                   : COstMessenger::kLeadOn;
  }
};

// The thread that ran every data event of id, or a default id when they ran on several.
std::thread::id DataThread(const EventRecorder& recorder, ConnectionId id) {
  std::thread::id thread;
  bool first = true;
  for (const RecordedEvent& event : recorder.events()) {
    if (event.id != id || event.code != EventData) continue;
    if (!first && event.thread != thread) return std::thread::id();
    thread = event.thread;
    first = false;
  }
  return thread;
}

class LeaderTest : public MessengerConnection, public ::testing::TestWithParam<Side> {
 protected:
  ::testing::AssertionResult Open() { return MessengerConnection::Open(GetParam()); }
};

// The leader's cycle receives; once it hands back, the worker receives again.
TEST_P(LeaderTest, ALeaderReceivesOnItsThreadAndTheWorkerTakesOver) {
  ASSERT_TRUE(Open());
  EventRecorder& recorder = engine.recorder;
  DataWanted wanted{&recorder, id, 3};
  std::atomic<bool> led{false};
  std::atomic<bool> returned{false};
  std::thread::id leaderId;
  std::thread leader([&] {
    leaderId = std::this_thread::get_id();
    led = engine.messenger.LeadCycles(&DataWanted::Done, &wanted, 0);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return engine.messenger.CycleLed(); }, kTimeoutMs));
  ASSERT_TRUE(remote->SendAll("abc", 3));
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, kTimeoutMs));
  leader.join();
  EXPECT_TRUE(led.load());
  EXPECT_FALSE(engine.messenger.CycleLed());
  EXPECT_EQ(leaderId, DataThread(recorder, id)) << "the data was not received by the leader";

  const std::size_t before = recorder.events().size();
  ASSERT_TRUE(remote->SendAll("de", 2));
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(id) == 5; }, kTimeoutMs));
  const std::vector<RecordedEvent> events = recorder.events();
  for (std::size_t i = before; i < events.size(); ++i) {
    EXPECT_NE(leaderId, events[i].thread) << "event " << i << " after the hand-back";
  }
  EXPECT_EQ(std::vector<unsigned char>({'a', 'b', 'c', 'd', 'e'}), recorder.DataFor(id));
}

INSTANTIATE_TEST_SUITE_P(BothTables, LeaderTest, ::testing::Values(Side::kSlot, Side::kOutgoing),
                         [](const ::testing::TestParamInfo<Side>& info) {
                           return SideName(info.param);
                         });

// A leader that is not needed returns at once without leading: the condition holds already,
// another thread leads, or no worker runs.
TEST(LeadCyclesTest, ASecondLeaderAndAStoppedEngineAreRefused) {
  std::atomic<bool> set{true};
  std::atomic<bool> unset{false};
  {
    COstMessenger stopped;
    EXPECT_FALSE(stopped.LeadCycles(&FlagSet, &unset, 0)) << "never started";
    ASSERT_EQ(1, stopped.Start(0));
    ASSERT_EQ(1, stopped.Stop());
    EXPECT_FALSE(stopped.LeadCycles(&FlagSet, &unset, 0)) << "stopped";
  }
  COstMessenger messenger;
  ASSERT_EQ(1, messenger.Start(0));
  EXPECT_FALSE(messenger.LeadCycles(&FlagSet, &set, 0)) << "already done";

  std::atomic<bool> firstDone{false};
  std::atomic<bool> firstReturned{false};
  std::thread first([&] {
    messenger.LeadCycles(&FlagSet, &firstDone, 0);
    firstReturned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return messenger.CycleLed(); }, kTimeoutMs));
  EXPECT_FALSE(messenger.LeadCycles(&FlagSet, &unset, 0)) << "a second leader";
  EXPECT_FALSE(firstReturned.load());
  // The condition is set from outside the cycle: the leader is woken to look at it.
  firstDone = true;
  messenger.WakeLeader();
  ASSERT_TRUE(WaitUntil([&] { return firstReturned.load(); }, kTimeoutMs));
  first.join();
  EXPECT_FALSE(messenger.CycleLed());
  EXPECT_EQ(1, messenger.Stop());
}

// Stop ends a leader's cycle instead of waiting for its condition, and the engine starts again.
TEST(LeadCyclesTest, StopEndsTheLeadingAndTheEngineStartsAgain) {
  RecordedMessenger engine;
  ASSERT_NE(0, StartOnFreePort(&engine.messenger));
  engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder);
  std::atomic<bool> never{false};
  std::atomic<bool> led{false};
  std::atomic<bool> returned{false};
  std::thread leader([&] {
    led = engine.messenger.LeadCycles(&FlagSet, &never, 0);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return engine.messenger.CycleLed(); }, kTimeoutMs));
  EXPECT_EQ(1, engine.messenger.Stop());
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, kTimeoutMs));
  leader.join();
  EXPECT_TRUE(led.load());
  EXPECT_FALSE(engine.messenger.CycleLed());

  const uint16_t port = StartOnFreePort(&engine.messenger);
  ASSERT_NE(0, port);
  engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder);
  testing_support::RawPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(engine.recorder.WaitFor(0, EventConnected).has_value());
  ASSERT_TRUE(peer.SendAll("x", 1));
  EXPECT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(0) == 1; }, kTimeoutMs));
}

// Leaders come and go while a peer streams: every byte arrives once and in order, whoever
// received it.
TEST(LeadCyclesTest, NothingIsLostAcrossHandOvers) {
  MessengerConnection connection;
  ASSERT_TRUE(connection.Open(Side::kSlot));
  EventRecorder& recorder = connection.engine.recorder;
  constexpr std::size_t kBytes = 200000;
  std::vector<unsigned char> stream(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i)
    stream[i] = static_cast<unsigned char>(i * 7 + i / 251);
  COstMessenger& messenger = connection.engine.messenger;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (std::size_t at = 0; at < kBytes; at += 1000) {
      // Now and then the reader catches up and leads before more comes.
      if (at % 20000 == 0 && !WaitUntil([&] { return messenger.CycleLed(); }, kTimeoutMs)) break;
      if (!connection.remote->SendAll(stream.data() + at, 1000)) break;
    }
    sent = true;
  });
  int leads = 0;
  for (std::size_t target = 5000; target <= kBytes; target += 5000) {
    DataWanted wanted{&recorder, connection.id, target};
    if (messenger.LeadCycles(&DataWanted::Done, &wanted, 0)) ++leads;
  }
  sender.join();
  ASSERT_TRUE(sent.load());
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(connection.id) == kBytes; }, kTimeoutMs));
  EXPECT_EQ(stream, recorder.DataFor(connection.id));
  EXPECT_GT(leads, 0);
}

}  // namespace
}  // namespace kvlink
