#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"

#include "testing/loopback.h"
#include "transport/messenger.h"
#include "testing/messenger_connection.h"
#include "testing/messenger_peer.h"
#include "testing/event_recorder.h"

namespace kvlink {
namespace {

using testing_support::FillAcceptQueue;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::RawPeer;
using testing_support::WaitUntil;

constexpr int kTimeoutMs = 10000;

uint16_t LocalPortOf(const RawPeer& remote) {
  uint16_t port = 0;
  platform::LocalPort(remote.socket(), &port);
  return port;
}

// One connection of a running messenger; a failure to open it fails the test.
class ConnectionTest : protected MessengerConnection {
 protected:
  bool Open(Side side) {
    const ::testing::AssertionResult opened = MessengerConnection::Open(side);
    EXPECT_TRUE(opened);
    if (opened && side == Side::kOutgoing) {
      EXPECT_EQ(COstMessenger::kFirstOutgoingId, id);
    }
    return opened;
  }
};

// How the peer ends the connection.
enum class Ending { kClose, kReset };
void PrintTo(Ending ending, std::ostream* out) {
  *out << (ending == Ending::kClose ? "Close" : "Reset");
}

class ConnectionEndTest : public ConnectionTest,
                          public ::testing::TestWithParam<std::tuple<Side, Ending>> {};

TEST_P(ConnectionEndTest, PeerEndingRaisesOneEventAndReleasesTheConnection) {
  const Side side = std::get<0>(GetParam());
  const Ending ending = std::get<1>(GetParam());
  ASSERT_TRUE(Open(side));
  COstMessenger& messenger = engine.messenger;
  MessengerTestPeer& peer = engine.peer;
  EventRecorder& recorder = engine.recorder;

  // Both directions work before the end.
  ASSERT_TRUE(remote->SendAll("abc", 3));
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(id) == 3; }));
  EXPECT_EQ(std::vector<unsigned char>({'a', 'b', 'c'}), recorder.DataFor(id));
  EXPECT_EQ(3, messenger.Send(id, "xyz", 3, kTimeoutMs));
  EXPECT_EQ(std::vector<unsigned char>({'x', 'y', 'z'}), remote->Receive(3, kTimeoutMs));

  if (ending == Ending::kClose) {
    remote->Close();
  } else {
    remote->Reset();
  }
  const auto end = recorder.WaitForEnd(id);
  ASSERT_TRUE(end.has_value()) << "no EventClosed or EventError";
  EXPECT_EQ(&recorder, end->context);

  if (side == Side::kSlot) {
    // The slot is free and its socket closed before the callback runs.
    EXPECT_FALSE(end->slotConnected);
    EXPECT_FALSE(end->slotSocketValid);
    EXPECT_EQ(0, end->acceptedCount);
    EXPECT_EQ(-2, end->sendResult) << "Send from inside the callback";
    EXPECT_EQ(-2, messenger.Send(id, "x", 1, 1000));
    const auto slot = peer.slot(id);
    ASSERT_TRUE(slot.has_value()) << "a closed slot stays registered";
    EXPECT_EQ(&recorder, slot->context);
    EXPECT_EQ(0, peer.acceptedCount());
  } else {
    // The record lives through the callback and goes at the end of the cycle.
    EXPECT_TRUE(end->outgoingPresent);
    EXPECT_TRUE(WaitUntil([&] { return !peer.hasOutgoing(id); }));
    EXPECT_EQ(-1, messenger.Send(id, "x", 1, 1000));
    EXPECT_EQ(-2, messenger.CloseConnection(id));
  }
  EXPECT_EQ(1u, recorder.CountOf(id, EventClosed) + recorder.CountOf(id, EventError));

  if (ending == Ending::kClose) {
    EXPECT_EQ(EventClosed, end->code);
    EXPECT_EQ(0, end->errorCode);
    return;
  }
  if (testing_support::RunningUnderWine() && end->code == EventClosed) {
    GTEST_SKIP() << "Wine reads a peer's reset as an orderly close, so EventError cannot be seen";
  }
  EXPECT_EQ(EventError, end->code);
  EXPECT_NE(0, end->errorCode);
}

INSTANTIATE_TEST_SUITE_P(PeerEnds, ConnectionEndTest,
                         ::testing::Combine(::testing::Values(Side::kSlot, Side::kOutgoing),
                                            ::testing::Values(Ending::kClose, Ending::kReset)),
                         [](const ::testing::TestParamInfo<std::tuple<Side, Ending>>& info) {
                           return std::string(SideName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == Ending::kClose ? "Close" : "Reset");
                         });

class BurstTest : public ConnectionTest, public ::testing::TestWithParam<Side> {};

TEST_P(BurstTest, ThreeMebibytesArriveInBoundedPiecesInOrder) {
  ASSERT_TRUE(Open(GetParam()));
  const auto bytes = testing_support::PatternBytes(3 * 1048576, 11);
  ASSERT_TRUE(remote->SendAll(bytes));
  ASSERT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(id) >= bytes.size(); }, 60000))
      << "got " << engine.recorder.DataSize(id) << " bytes";
  std::size_t pieces = 0;
  for (const RecordedEvent& event : engine.recorder.events()) {
    if (event.id != id || event.code != EventData) continue;
    ++pieces;
    EXPECT_GE(event.data.size(), 1u);
    EXPECT_LE(event.data.size(), static_cast<std::size_t>(COstMessenger::kReceiveBufferSize));
  }
  EXPECT_GE(pieces, 3u);
  EXPECT_TRUE(engine.recorder.DataFor(id) == bytes) << "bytes lost, added or reordered";
}

INSTANTIATE_TEST_SUITE_P(Sides, BurstTest, ::testing::Values(Side::kSlot, Side::kOutgoing),
                         [](const ::testing::TestParamInfo<Side>& info) {
                           return std::string(SideName(info.param));
                         });

// A listening messenger whose slots the test registers itself.
class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = StartOnFreePort(&engine_.messenger);
    ASSERT_NE(0, port_);
  }

  // Connects a new peer and waits until its EventConnected; the slot goes to *slot.
  std::unique_ptr<RawPeer> ConnectPeer(ConnectionId* slot) {
    auto remote = std::make_unique<RawPeer>();
    if (!remote->Connect(port_)) return nullptr;
    const auto event = engine_.recorder.WaitForConnectedPort(LocalPortOf(*remote));
    if (!event) return nullptr;
    *slot = event->id;
    return remote;
  }
  // Registers the recorder and takes every slot in order with a peer of its own.
  void FillEverySlot(std::vector<std::unique_ptr<RawPeer>>* remotes) {
    ASSERT_EQ(0, engine_.messenger.RegisterHandler(EventRecorder::Callback, &engine_.recorder));
    for (ConnectionId expected = 0; expected < COstMessenger::kSlotCount; ++expected) {
      ConnectionId slot = -1;
      remotes->push_back(ConnectPeer(&slot));
      ASSERT_NE(nullptr, remotes->back()) << "peer " << expected;
      ASSERT_EQ(expected, slot);
    }
    ASSERT_EQ(COstMessenger::kSlotCount, engine_.peer.acceptedCount());
  }

  RecordedMessenger engine_;
  uint16_t port_ = 0;
};

TEST_F(AcceptTest, ConnectionBeforeRegisterHandlerIsClosedSilently) {
  RawPeer early;
  ASSERT_TRUE(early.Connect(port_));
  EXPECT_TRUE(SeesEndOfStream(&early));
  ASSERT_EQ(0, engine_.messenger.RegisterHandler(EventRecorder::Callback, &engine_.recorder));
  EXPECT_EQ(0u, engine_.recorder.count());
  EXPECT_EQ(0, engine_.peer.acceptedCount());
  ConnectionId slot = -1;
  auto later = ConnectPeer(&slot);
  ASSERT_NE(nullptr, later);
  EXPECT_EQ(0, slot) << "the early connection held no slot";
}

TEST_F(AcceptTest, EachConnectionTakesFirstFreeSlotAndIsAnnounced) {
  ASSERT_EQ(0, engine_.messenger.RegisterHandler(EventRecorder::Callback, &engine_.recorder));
  std::vector<std::unique_ptr<RawPeer>> remotes;
  for (ConnectionId expected = 0; expected < 3; ++expected) {
    SCOPED_TRACE(expected);
    ConnectionId slot = -1;
    remotes.push_back(ConnectPeer(&slot));
    ASSERT_NE(nullptr, remotes.back());
    EXPECT_EQ(expected, slot);
    const uint16_t peerPort = LocalPortOf(*remotes.back());
    const auto event = engine_.recorder.WaitFor(slot, EventConnected);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(&engine_.recorder, event->context);
    EXPECT_EQ(kLoopback, event->address);
    EXPECT_EQ(peerPort, event->port);
    const auto record = engine_.peer.slot(slot);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->connected);
    EXPECT_EQ(peerPort, record->peerPort);
    EXPECT_EQ(platform::ParseIPv4(kLoopback), record->peerAddress);
  }
  EXPECT_EQ(3, engine_.peer.acceptedCount());

  remotes[0]->Close();
  ASSERT_TRUE(engine_.recorder.WaitFor(0, EventClosed).has_value());
  ConnectionId slot = -1;
  auto next = ConnectPeer(&slot);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(0, slot) << "the freed slot 0 comes before the free slot 3";
  EXPECT_EQ(3, engine_.peer.acceptedCount());
}

TEST_F(AcceptTest, PeerBeyondThirtyTwoWaitsInBacklogUntilSlotFrees) {
  std::vector<std::unique_ptr<RawPeer>> remotes;
  ASSERT_NO_FATAL_FAILURE(FillEverySlot(&remotes));

  RawPeer waiting;
  ASSERT_TRUE(waiting.Connect(port_)) << "the backlog takes the connection";
  const int32_t waitingPort = LocalPortOf(waiting);
  // Neither accepted nor turned away while every slot is taken.
  EXPECT_TRUE(StaysQuiet(&waiting, 500));
  EXPECT_FALSE(engine_.recorder.WaitForConnectedPort(waitingPort, 0).has_value());

  remotes[5]->Close();
  ASSERT_TRUE(engine_.recorder.WaitFor(5, EventClosed).has_value());
  const auto event = engine_.recorder.WaitForConnectedPort(waitingPort);
  ASSERT_TRUE(event.has_value()) << "the waiting peer was not accepted";
  EXPECT_EQ(5, event->id);
  ASSERT_TRUE(waiting.SendAll("late", 4));
  EXPECT_TRUE(WaitUntil([&] { return engine_.recorder.DataSize(5) == 4; }));
}

TEST_F(AcceptTest, HostClosingASlotWhileAllAreTakenLetsTheWaitingPeerIn) {
  std::vector<std::unique_ptr<RawPeer>> remotes;
  ASSERT_NO_FATAL_FAILURE(FillEverySlot(&remotes));
  RawPeer waiting;
  ASSERT_TRUE(waiting.Connect(port_));
  const int32_t waitingPort = LocalPortOf(waiting);
  EXPECT_TRUE(StaysQuiet(&waiting, 300));
  // Every peer is quiet: only the host's close can tell the worker that room is free.
  ASSERT_EQ(1, engine_.messenger.CloseConnection(7));
  const auto event = engine_.recorder.WaitForConnectedPort(waitingPort);
  ASSERT_TRUE(event.has_value()) << "the waiting peer was not accepted";
  EXPECT_EQ(7, event->id);
  EXPECT_TRUE(SeesEndOfStream(remotes[7].get()));
  EXPECT_EQ(COstMessenger::kSlotCount, engine_.peer.acceptedCount());
}

// Records what arrives and runs an action inside the callback, on the worker.
class ScriptedHandler {
 public:
  struct Seen {
    ConnectionId id;
    int32_t code;
  };

  static int32_t Callback(ConnectionId id, int32_t code, void* record) {
    ScriptedHandler* self = nullptr;
    std::string data;
    if (code == EventConnected) {
      self = static_cast<ScriptedHandler*>(static_cast<ConnectInfo*>(record)->context);
    } else if (code == EventData) {
      const DataInfo* info = static_cast<DataInfo*>(record);
      self = static_cast<ScriptedHandler*>(info->context);
      data.assign(reinterpret_cast<const char*>(info->data), info->length);
    } else {
      self = static_cast<ScriptedHandler*>(static_cast<ErrorInfo*>(record)->context);
    }
    {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->seen_.push_back(Seen{id, code});
      self->data_[id] += data;
    }
    if (self->action) self->action(id, code);
    return 1;
  }

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }
  std::string DataFor(ConnectionId id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = data_.find(id);
    return found == data_.end() ? std::string() : found->second;
  }
  bool WaitForCount(std::size_t count) const {
    return WaitUntil([&] { return seen().size() >= count; });
  }

  // Set before the engine can raise events; read only on the worker.
  std::function<void(ConnectionId, int32_t)> action;

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::map<ConnectionId, std::string> data_;
};

using EventPairs = std::vector<std::pair<ConnectionId, int32_t>>;

EventPairs Pairs(const std::vector<ScriptedHandler::Seen>& s) {
  EventPairs pairs;
  for (const auto& e : s)
    pairs.emplace_back(e.id, e.code);
  return pairs;
}

// A started messenger whose handler runs the test's action inside the callback.
class CallbackClosingTest : public ::testing::Test {
 protected:
  ~CallbackClosingTest() override { messenger_.Stop(); }

  // The action is set before the handler is registered, so the worker sees it whole.
  void Start(std::function<void(ConnectionId, int32_t)> action) {
    handler_.action = std::move(action);
    ASSERT_EQ(0, messenger_.RegisterHandler(ScriptedHandler::Callback, &handler_));
    port_ = StartOnFreePort(&messenger_);
    ASSERT_NE(0, port_);
  }
  // After room for any stray event, exactly these events were raised, in this order.
  void ExpectEvents(const EventPairs& expected) {
    platform::SleepMilliseconds(100);
    EXPECT_EQ(expected, Pairs(handler_.seen()));
  }

  COstMessenger messenger_;
  ScriptedHandler handler_;
  MessengerTestPeer peer_{&messenger_};
  std::vector<int32_t> closeResults_;
  uint16_t port_ = 0;
};

// The servers follow only the peer that connected last: inside EventConnected they close the
// slot they followed before. The cycle must raise nothing for the closed slot afterwards.
TEST_F(CallbackClosingTest, EventConnectedClosesThePreviousPeer) {
  ConnectionId current = -1;
  Start([&](ConnectionId id, int32_t code) {
    if (code != EventConnected) return;
    if (current >= 0) closeResults_.push_back(messenger_.CloseConnection(current));
    current = id;
  });

  RawPeer first;
  ASSERT_TRUE(first.Connect(port_));
  ASSERT_TRUE(handler_.WaitForCount(1));
  ASSERT_TRUE(first.SendAll("a", 1));
  ASSERT_TRUE(handler_.WaitForCount(2));
  RawPeer second;
  ASSERT_TRUE(second.Connect(port_));
  EXPECT_TRUE(SeesEndOfStream(&first)) << "the first peer was not let go";
  RawPeer third;
  ASSERT_TRUE(third.Connect(port_));
  EXPECT_TRUE(SeesEndOfStream(&second)) << "the second peer was not let go";
  ASSERT_TRUE(third.SendAll("c", 1));
  ASSERT_TRUE(handler_.WaitForCount(5));

  ExpectEvents({{0, EventConnected},
                {0, EventData},
                {1, EventConnected},
                {0, EventConnected},
                {0, EventData}});
  EXPECT_EQ("ac", handler_.DataFor(0));
  EXPECT_EQ(1, peer_.acceptedCount());
  const auto slot = peer_.slot(0);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->connected);
  EXPECT_FALSE(peer_.slot(1)->connected);
  messenger_.Stop();
  EXPECT_EQ(std::vector<int32_t>({1, 1}), closeResults_);
}

// Slots 0 and 1 are ready in the same cycle and slot 0's EventData closes slot 1: slot 1 must
// not be read, nor reported, in that cycle or any later one.
TEST_F(CallbackClosingTest, EventDataClosingAnotherReadySlotSkipsIt) {
  platform::Event held;
  platform::Event release;
  ASSERT_TRUE(held.Create(platform::ResetMode::kManual));
  ASSERT_TRUE(release.Create(platform::ResetMode::kManual));
  Start([&](ConnectionId id, int32_t code) {
    if (code != EventData) return;
    if (id == 2) {
      // Hold the worker until both other peers' bytes are waiting.
      held.Set();
      release.Wait(30000);
    } else if (id == 0) {
      closeResults_.push_back(messenger_.CloseConnection(1));
    }
  });
  RawPeer remotes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(remotes[i].Connect(port_));
    ASSERT_TRUE(handler_.WaitForCount(i + 1));
  }
  ASSERT_TRUE(remotes[2].SendAll("g", 1));
  ASSERT_TRUE(held.Wait(30000));
  ASSERT_TRUE(remotes[1].SendAll("victim", 6));
  ASSERT_TRUE(remotes[0].SendAll("x", 1));
  platform::SleepMilliseconds(200);  // both have surely arrived
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return handler_.DataFor(0) == "x"; }));
  // Closed with its bytes unread, the connection may end in a reset rather than a close.
  platform::PollEntry entry{remotes[1].socket(), platform::kReadable, 0};
  ASSERT_EQ(1, platform::WaitForReadiness(&entry, 1, kTimeoutMs)) << "slot 1 was not closed";
  unsigned char byte = 0;
  EXPECT_LE(platform::Receive(remotes[1].socket(), &byte, 1), 0);
  ExpectEvents({{0, EventConnected},
                {1, EventConnected},
                {2, EventConnected},
                {2, EventData},
                {0, EventData}});
  EXPECT_EQ("", handler_.DataFor(1));
  EXPECT_EQ(2, peer_.acceptedCount());
  messenger_.Stop();
  EXPECT_EQ(std::vector<int32_t>({1}), closeResults_);
}

// Servers register before they start, so no peer is accepted before the slots exist; both
// orders work, also when the engine is stopped and started again.
TEST(RegisterOrderTest, SlotsServeInEitherOrderAcrossRestarts) {
  for (bool registerFirst : {true, false}) {
    SCOPED_TRACE(registerFirst ? "RegisterHandler before Start" : "RegisterHandler after Start");
    RecordedMessenger engine;
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      // In the first round no worker has existed yet.
      if (registerFirst) {
        ASSERT_EQ(0, engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder));
      }
      const uint16_t port = StartOnFreePort(&engine.messenger);
      ASSERT_NE(0, port);
      if (!registerFirst) {
        ASSERT_EQ(0, engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder));
      }
      EXPECT_EQ(static_cast<std::size_t>(COstMessenger::kSlotCount), engine.peer.slotCount());
      RawPeer remote;
      ASSERT_TRUE(remote.Connect(port));
      const auto event = engine.recorder.WaitForConnectedPort(LocalPortOf(remote));
      ASSERT_TRUE(event.has_value()) << "the peer was not accepted into a slot";
      EXPECT_EQ(0, event->id);
      ASSERT_TRUE(remote.SendAll("ab", 2));
      EXPECT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(0) == 2u * round; }));
      EXPECT_EQ(1, engine.messenger.Stop());
      EXPECT_EQ(0u, engine.peer.slotCount());
    }
  }
}

// Beyond the 64 sockets a default select set holds: every connection is still read.
TEST(OutgoingPollTest, EveryOneOfManyConnectionsIsRead) {
  constexpr int kConnections = 70;
  LoopbackListener listener(kConnections);
  ASSERT_TRUE(listener.ok());
  RecordedMessenger engine;
  ASSERT_EQ(1, engine.messenger.Start(0));
  std::vector<std::unique_ptr<RawPeer>> remotes;
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_EQ(COstMessenger::kFirstOutgoingId + i,
              engine.messenger.Connect(kLoopback, listener.port(), EventRecorder::Callback,
                                       &engine.recorder, kTimeoutMs));
    const platform::SocketHandle accepted = listener.AcceptWithin(kTimeoutMs);
    ASSERT_NE(platform::kInvalidSocket, accepted);
    remotes.push_back(std::make_unique<RawPeer>(accepted));
  }
  // Highest first: a cap on the wait would leave the highest ids unread.
  for (int i = kConnections - 1; i >= 0; --i) {
    const std::string text = "c" + std::to_string(i);
    ASSERT_TRUE(remotes[i]->SendAll(text.data(), text.size()));
  }
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    const ConnectionId id = COstMessenger::kFirstOutgoingId + i;
    const std::string text = "c" + std::to_string(i);
    ASSERT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(id) == text.size(); }));
    const std::vector<unsigned char> bytes = engine.recorder.DataFor(id);
    EXPECT_EQ(text, std::string(bytes.begin(), bytes.end()));
  }
  // The last one ends too: its close is seen and its record goes.
  const ConnectionId highest = COstMessenger::kFirstOutgoingId + kConnections - 1;
  remotes.back()->Close();
  ASSERT_TRUE(engine.recorder.WaitFor(highest, EventClosed).has_value());
  EXPECT_TRUE(WaitUntil([&] { return !engine.peer.hasOutgoing(highest); }));
}

// A host closing a connection whose peer stopped reading: the worker must neither wait behind
// that close nor run it itself.
TEST(LingeringCloseTest, TheWorkerServesOthersWhileAHostCloseLingers) {
  LoopbackListener stalledListener;
  LoopbackListener liveListener;
  ASSERT_TRUE(stalledListener.ok() && liveListener.ok());
  RecordedMessenger engine;
  ASSERT_EQ(1, engine.messenger.Start(0));
  const ConnectionId stalled = engine.messenger.Connect(
      kLoopback, stalledListener.port(), EventRecorder::Callback, &engine.recorder, kTimeoutMs);
  ASSERT_GT(stalled, 0);
  RawPeer stalledPeer(stalledListener.AcceptWithin(kTimeoutMs));
  ASSERT_TRUE(stalledPeer.connected());
  const ConnectionId live = engine.messenger.Connect(
      kLoopback, liveListener.port(), EventRecorder::Callback, &engine.recorder, kTimeoutMs);
  ASSERT_GT(live, 0);
  RawPeer livePeer(liveListener.AcceptWithin(kTimeoutMs));
  ASSERT_TRUE(livePeer.connected());
  // Fill every buffer between the engine and the stalled peer, so its close must linger.
  const std::vector<unsigned char> chunk(COstMessenger::kReceiveBufferSize, 7);
  bool full = false;
  for (int call = 0; call < 100 && !full; ++call) {
    full = engine.messenger.Send(stalled, chunk.data(), static_cast<int32_t>(chunk.size()), 300) !=
           static_cast<int32_t>(chunk.size());
  }
  ASSERT_TRUE(full);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(1, engine.messenger.CloseConnection(stalled));
    closed = true;
  });
  platform::SleepMilliseconds(200);  // the close is under way, and lingers
  ASSERT_TRUE(livePeer.SendAll("ping", 4));
  // Well inside the linger: a worker held up by that close would deliver nothing for 10 s.
  EXPECT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(live) == 4; }, 5000));
  stalledPeer.Reset();  // ends the linger
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(ConnectTimeOutTest, NonBlockingConnectToFullBacklogTimesOut) {
  LoopbackListener listener(1);
  ASSERT_TRUE(listener.ok());
  const std::vector<platform::SocketHandle> fillers = FillAcceptQueue(listener);
  if (fillers.empty()) {
    GTEST_SKIP() << "this system answers every connection request even with a full accept "
                    "queue, so a connect cannot be made to time out over loopback";
  }
  RecordedMessenger engine;  // never started: Connect takes the non-blocking branch
  const int32_t result = engine.messenger.Connect(kLoopback, listener.port(),
                                                  EventRecorder::Callback, &engine.recorder, 200);
  for (platform::SocketHandle socket : fillers)
    platform::CloseSocket(socket);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(COstMessenger::kConnectTimedOut, engine.peer.lastError());
  EXPECT_EQ(0u, engine.recorder.count());
  EXPECT_EQ(0u, engine.peer.outgoingCount());
}

// Every client's engine is started, so its Connect takes the blocking branch: the time-out must
// hold there too, not the system's minutes of retries.
TEST(ConnectTimeOutTest, BlockingConnectToFullBacklogTimesOut) {
  LoopbackListener listener(1);
  ASSERT_TRUE(listener.ok());
  const std::vector<platform::SocketHandle> fillers = FillAcceptQueue(listener);
  if (fillers.empty()) {
    GTEST_SKIP() << "this system answers every connection request even with a full accept "
                    "queue, so a connect cannot be made to time out over loopback";
  }
  RecordedMessenger engine;
  ASSERT_EQ(1, engine.messenger.Start(0));
  ASSERT_TRUE(engine.peer.blockingMode());
  const auto begun = std::chrono::steady_clock::now();
  const int32_t result = engine.messenger.Connect(kLoopback, listener.port(),
                                                  EventRecorder::Callback, &engine.recorder, 300);
  const auto took = std::chrono::steady_clock::now() - begun;
  for (platform::SocketHandle socket : fillers)
    platform::CloseSocket(socket);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(COstMessenger::kConnectTimedOut, engine.peer.lastError());
  EXPECT_LT(took, std::chrono::seconds(20)) << "the time-out was not honoured";
  EXPECT_EQ(0u, engine.recorder.count());
  EXPECT_EQ(0u, engine.peer.outgoingCount());

  // The engine goes on connecting and sending as before.
  LoopbackListener other;
  ASSERT_TRUE(other.ok());
  const ConnectionId id = engine.messenger.Connect(kLoopback, other.port(), EventRecorder::Callback,
                                                   &engine.recorder, kTimeoutMs);
  ASSERT_EQ(COstMessenger::kFirstOutgoingId, id);
  RawPeer accepted(other.AcceptWithin(kTimeoutMs));
  ASSERT_TRUE(accepted.connected());
  ASSERT_EQ(3, engine.messenger.Send(id, "abc", 3, kTimeoutMs));
  EXPECT_EQ(std::vector<unsigned char>({'a', 'b', 'c'}), accepted.Receive(3, kTimeoutMs));
}

}  // namespace
}  // namespace kvlink
