#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/test_support.h"
#include "transport/messenger.h"
#include "transport/messenger_test_peer.h"
#include "transport/messenger_test_support.h"

namespace kvlink {
namespace {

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

// Which table the connection under test lives in.
enum class Side { kSlot, kOutgoing };

const char* SideName(Side side) {
  return side == Side::kSlot ? "Slot" : "Outgoing";
}

// One connection of a running messenger with a raw peer at the other end.
class ConnectionTest {
 protected:
  // Sets up `id_` and `remote_`; returns false (with a failure) when it could not.
  bool Open(Side side) {
    if (side == Side::kSlot) {
      const uint16_t port = StartOnFreePort(&engine_.messenger);
      EXPECT_NE(0, port);
      if (port == 0) return false;
      engine_.messenger.RegisterHandler(EventRecorder::Callback, &engine_.recorder);
      remote_ = std::make_unique<RawPeer>();
      EXPECT_TRUE(remote_->Connect(port));
      id_ = 0;
      const bool connected = engine_.recorder.WaitFor(id_, EventConnected).has_value();
      EXPECT_TRUE(connected);
      return connected;
    }
    EXPECT_TRUE(listener_.ok());
    EXPECT_EQ(1, engine_.messenger.Start(0));
    id_ = engine_.messenger.Connect(kLoopback, listener_.port(), EventRecorder::Callback,
                                    &engine_.recorder, kTimeoutMs);
    EXPECT_EQ(COstMessenger::kFirstOutgoingId, id_);
    const platform::SocketHandle accepted = listener_.AcceptWithin(kTimeoutMs);
    EXPECT_NE(platform::kInvalidSocket, accepted);
    if (id_ < 0 || accepted == platform::kInvalidSocket) return false;
    remote_ = std::make_unique<RawPeer>(accepted);
    return true;
  }

  LoopbackListener listener_;
  RecordedMessenger engine_;
  ConnectionId id_ = -1;
  std::unique_ptr<RawPeer> remote_;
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
  COstMessenger& messenger = engine_.messenger;
  MessengerTestPeer& peer = engine_.peer;
  EventRecorder& recorder = engine_.recorder;

  // Both directions work before the end.
  ASSERT_TRUE(remote_->SendAll("abc", 3));
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataSize(id_) == 3; }));
  EXPECT_EQ(std::vector<unsigned char>({'a', 'b', 'c'}), recorder.DataFor(id_));
  EXPECT_EQ(3, messenger.Send(id_, "xyz", 3, kTimeoutMs));
  EXPECT_EQ(std::vector<unsigned char>({'x', 'y', 'z'}), remote_->Receive(3, kTimeoutMs));

  if (ending == Ending::kClose) {
    remote_->Close();
  } else {
    remote_->Reset();
  }
  const auto end = recorder.WaitForEnd(id_);
  ASSERT_TRUE(end.has_value()) << "no EventClosed or EventError";
  EXPECT_EQ(&recorder, end->context);

  if (side == Side::kSlot) {
    // The slot is free and its socket closed before the callback runs.
    EXPECT_FALSE(end->slotConnected);
    EXPECT_FALSE(end->slotSocketValid);
    EXPECT_EQ(0, end->acceptedCount);
    EXPECT_EQ(-2, end->sendResult) << "Send from inside the callback";
    EXPECT_EQ(-2, messenger.Send(id_, "x", 1, 1000));
    const auto slot = peer.slot(id_);
    ASSERT_TRUE(slot.has_value()) << "a closed slot stays registered";
    EXPECT_EQ(&recorder, slot->context);
    EXPECT_EQ(0, peer.acceptedCount());
  } else {
    // The record lives through the callback and goes at the end of the cycle.
    EXPECT_TRUE(end->outgoingPresent);
    EXPECT_TRUE(WaitUntil([&] { return !peer.hasOutgoing(id_); }));
    EXPECT_EQ(-1, messenger.Send(id_, "x", 1, 1000));
    EXPECT_EQ(-2, messenger.CloseConnection(id_));
  }
  EXPECT_EQ(1u, recorder.CountOf(id_, EventClosed) + recorder.CountOf(id_, EventError));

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
  ASSERT_TRUE(remote_->SendAll(bytes));
  ASSERT_TRUE(WaitUntil([&] { return engine_.recorder.DataSize(id_) >= bytes.size(); }, 60000))
      << "got " << engine_.recorder.DataSize(id_) << " bytes";
  std::size_t pieces = 0;
  for (const RecordedEvent& event : engine_.recorder.events()) {
    if (event.id != id_ || event.code != EventData) continue;
    ++pieces;
    EXPECT_GE(event.data.size(), 1u);
    EXPECT_LE(event.data.size(), static_cast<std::size_t>(COstMessenger::kReceiveBufferSize));
  }
  EXPECT_GE(pieces, 3u);
  EXPECT_TRUE(engine_.recorder.DataFor(id_) == bytes) << "bytes lost, added or reordered";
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
  ASSERT_EQ(0, engine_.messenger.RegisterHandler(EventRecorder::Callback, &engine_.recorder));
  std::vector<std::unique_ptr<RawPeer>> remotes;
  for (ConnectionId expected = 0; expected < COstMessenger::kSlotCount; ++expected) {
    ConnectionId slot = -1;
    remotes.push_back(ConnectPeer(&slot));
    ASSERT_NE(nullptr, remotes.back()) << "peer " << expected;
    ASSERT_EQ(expected, slot);
  }
  ASSERT_EQ(COstMessenger::kSlotCount, engine_.peer.acceptedCount());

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

TEST(OutgoingPollTest, OnlySixtyFourLowestIdsAreRead) {
  constexpr int kConnections = platform::kMaxPollEntries + 1;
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
  const ConnectionId lowest = COstMessenger::kFirstOutgoingId;
  const ConnectionId highest = lowest + kConnections - 1;
  ASSERT_TRUE(remotes.back()->SendAll("high", 4));
  ASSERT_TRUE(remotes.front()->SendAll("low", 3));
  ASSERT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(lowest) == 3; }));
  // The read set is full before the 65th connection: its bytes wait while the others are open.
  platform::SleepMilliseconds(200);
  EXPECT_EQ(0u, engine.recorder.DataSize(highest));
  ASSERT_EQ(1, engine.messenger.CloseConnection(lowest));
  EXPECT_TRUE(WaitUntil([&] { return engine.recorder.DataSize(highest) == 4; }));
}

// Opens non-blocking connections to `listener` until one stays pending: the accept queue is
// full and further connection requests go unanswered. Returns the sockets, or none if the
// queue never filled.
std::vector<platform::SocketHandle> FillAcceptQueue(const LoopbackListener& listener) {
  std::vector<platform::SocketHandle> fillers;
  for (int i = 0; i < 32; ++i) {
    const platform::SocketHandle socket = platform::OpenTcpSocket();
    if (socket == platform::kInvalidSocket) break;
    fillers.push_back(socket);
    platform::SetNonBlocking(socket, true);
    if (platform::Connect(socket, platform::ParseIPv4(kLoopback), listener.port())) continue;
    platform::PollEntry entry{socket, platform::kWritable, 0};
    if (platform::WaitForReadiness(&entry, 1, 500) == 0) return fillers;
  }
  for (platform::SocketHandle socket : fillers)
    platform::CloseSocket(socket);
  return {};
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

}  // namespace
}  // namespace kvlink
