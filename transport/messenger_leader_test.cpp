// A host thread that leads the engine's poll cycle: its events run on that thread while it
// leads, the worker takes the cycle back afterwards, one leader at a time, and Stop ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_connection.h"
#include "testing/messenger_peer.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::WaitUntil;

constexpr int kTimeoutMs = 10000;
// A lead these tests can watch: the worker takes the cycle back only after this.
constexpr int kWatchableLeadMs = 60000;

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
  ::testing::AssertionResult Open() {
    engine.messenger.SetLeadLimitMs(kWatchableLeadMs);
    return MessengerConnection::Open(GetParam());
  }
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
  messenger.SetLeadLimitMs(kWatchableLeadMs);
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
  engine.messenger.SetLeadLimitMs(kWatchableLeadMs);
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

// A lead whose condition never comes true is ended by the worker within its limit, and the
// worker receives meanwhile: nobody depends on a leader that is waiting for something else.
TEST(LeadCyclesTest, ALeadThatWaitsInVainIsTakenBackAndTheWorkerReceives) {
  MessengerConnection connection;
  ASSERT_TRUE(connection.Open(Side::kSlot));
  COstMessenger& messenger = connection.engine.messenger;
  EventRecorder& recorder = connection.engine.recorder;
  std::atomic<bool> never{false};
  std::atomic<bool> returned{false};
  std::thread::id leaderId;
  std::thread leader([&] {
    leaderId = std::this_thread::get_id();
    messenger.LeadCycles(&FlagSet, &never, 0);
    returned = true;
  });
  const bool ended = WaitUntil([&] { return returned.load(); }, kTimeoutMs);
  if (!ended) {
    never = true;  // the old way: only the condition ends the lead
    messenger.WakeLeader();
  }
  leader.join();
  EXPECT_TRUE(ended) << "the lead went on while its condition never came";
  EXPECT_GE(messenger.LeadsTakenBack(), 1u);
  ASSERT_TRUE(connection.remote->SendAll("xyz", 3));
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(connection.id) == 3; }, kTimeoutMs));
  EXPECT_NE(leaderId, DataThread(recorder, connection.id));
}

// After a lead that outlasted the worker's window and ended with nothing behind it, the worker
// receives again by itself: no further lead is needed to wake it.
TEST(LeadCyclesTest, AfterALongLeadTheWorkerReceivesWithoutAnotherLead) {
  for (const int limitMs : {COstSimpleThdHelper::kLeadLimitMs, kWatchableLeadMs}) {
    SCOPED_TRACE(limitMs);
    MessengerConnection connection;
    connection.engine.messenger.SetLeadLimitMs(limitMs);
    ASSERT_TRUE(connection.Open(Side::kSlot));
    COstMessenger& messenger = connection.engine.messenger;
    std::atomic<bool> done{false};
    std::thread ender([&] {
      platform::SleepMilliseconds(10 * COstSimpleThdHelper::kHandBackMs);
      done = true;
      messenger.WakeLeader();
    });
    EXPECT_TRUE(messenger.LeadCycles(&FlagSet, &done, 0));
    ender.join();
    ASSERT_TRUE(connection.remote->SendAll("ab", 2));
    EXPECT_TRUE(WaitUntil([&] { return connection.engine.recorder.DataSize(connection.id) == 2; },
                          kTimeoutMs))
        << "nothing was received after the lead";
  }
}

// A leader that waits for the worker to leave its cycle is woken as the worker leaves, not left
// to the end of its wait's time-out.
TEST(LeadCyclesTest, ALeaderWaitingForTheHandOverIsWokenByTheWorker) {
  MessengerConnection connection;
  connection.engine.messenger.SetLeadLimitMs(kWatchableLeadMs);
  ASSERT_TRUE(connection.Open(Side::kSlot));
  COstMessenger& messenger = connection.engine.messenger;
  EventRecorder& recorder = connection.engine.recorder;
  constexpr int kLeads = 40;
  for (int i = 1; i <= kLeads; ++i) {
    // The worker is back in its wait: the next leader has to ask it for the cycle.
    ASSERT_TRUE(WaitUntil([&] { return messenger.WorkerInCycle(); }, kTimeoutMs));
    const std::size_t wanted = static_cast<std::size_t>(i);
    std::thread sender([&] {
      platform::SleepMilliseconds(1);
      connection.remote->SendAll("x", 1);
    });
    DataWanted until{&recorder, connection.id, wanted};
    messenger.LeadCycles(&DataWanted::Done, &until, 0);
    sender.join();
    ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(connection.id) == wanted; }, kTimeoutMs));
  }
  const uint32_t waits = messenger.HandOverWaits();
  const uint32_t timedOut = messenger.HandOverWaitsTimedOut();
  // Without the worker's word every wait ends by its time-out; a loaded machine may let a few.
  EXPECT_LT(2 * timedOut, waits + 2) << timedOut << " of " << waits << " hand-overs timed out";
}

// Leads against Stop and Start on another thread: a lead never reads the worker's thread
// object, which Stop frees (TSan reported the read against the free).
TEST(LeadCyclesTest, LeadsAgainstStopAndStartTouchNoFreedWorker) {
  COstMessenger messenger;
  ASSERT_EQ(1, messenger.Start(0));  // the events a lead looks at are made once, here
  std::atomic<bool> finished{false};
  std::atomic<bool> never{false};
  std::atomic<int> leads{0};
  std::thread leader([&] {
    while (!finished) {
      if (messenger.LeadCycles(&FlagSet, &never, 0)) ++leads;
    }
  });
  // At least 100 rounds, and on until the leader got its turns: on a loaded machine its thread
  // may not run at all in the first hundred.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 100 || (leads < 10 && std::chrono::steady_clock::now() < patience);
       ++round) {
    ASSERT_EQ(1, messenger.Stop());
    ASSERT_EQ(1, messenger.Start(0));
  }
  finished = true;
  never = true;
  messenger.WakeLeader();
  leader.join();
  EXPECT_EQ(1, messenger.Stop());
  EXPECT_GT(leads.load(), 0);
}

// A connection closed while another thread still waits on its socket (a leader taken back,
// say, that has not run since) is closed by the last thread out of the wait, however late:
// the close returns at once, and the socket is not closed under that wait.
TEST(LeadCyclesTest, ACloseWhileAWaitHoldsTheSocketLeavesItToTheWait) {
  MessengerConnection connection;
  ASSERT_TRUE(connection.Open(Side::kSlot));
  COstMessenger& messenger = connection.engine.messenger;
  MessengerTestPeer peer(&messenger);
  const auto ended = [&](int timeoutMs) {
    platform::PollEntry entry{connection.remote->socket(), platform::kReadable, 0};
    return platform::WaitForReadiness(&entry, 1, timeoutMs) == 1;
  };
  peer.BeginHeldWait();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(1, messenger.CloseConnection(connection.id));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2))
      << "the close waited for the wait to end";
  EXPECT_FALSE(ended(300)) << "the socket was closed while a wait held it";
  EXPECT_FALSE(messenger.IsConnected(connection.id));
  peer.EndHeldWait();
  EXPECT_TRUE(ended(kTimeoutMs)) << "the socket was never closed";
  EXPECT_TRUE(connection.remote->Receive(1, 1000).empty());
}

}  // namespace
}  // namespace kvlink
