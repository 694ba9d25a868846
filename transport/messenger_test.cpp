/*
 * Runs a real COstMessenger against raw loopback sockets and checks the results of its calls, the
 * events it raises and the state it is left in. Host calls run on the test's thread or a helper
 * thread while the engine's worker accepts peers and reads their bytes. The recorder keeps the
 * events of both sides, and MessengerTestPeer shows slots, outgoing records and flags that the
 * public calls do not return. A handler has to be registered before a peer arrives, since an
 * engine without one closes arriving peers. Slots use ids 0 to 31, outgoing connections count from
 * 33, and 32 names nothing.
 */
#include "transport/messenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "testing/event_recorder.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::RawPeer;
using testing_support::WaitUntil;

// An upper bound for waits on the network, not a delay: a wait ends as soon as its condition
// holds, so a passing run does not spend this time.
constexpr int kTimeoutMs = 10000;

// Counts its calls; the second handler of a RegisterHandler that must not take effect.
int32_t CountCalls(ConnectionId, int32_t, void* record) {
  // The cast serves only to reach the context given at registration, here the test's counter. The
  // counter is atomic because a handler can run on the engine's worker while the test's thread
  // reads it.
  ++*static_cast<std::atomic<int>*>(static_cast<ErrorInfo*>(record)->context);
  return 1;
}

// Connects to the listener and returns the accepted end; the id goes to *id.
std::unique_ptr<RawPeer> ConnectOutgoing(COstMessenger* messenger, LoopbackListener* listener,
                                         EventRecorder* recorder, ConnectionId* id) {
  *id = messenger->Connect(kLoopback, listener->port(), EventRecorder::Callback, recorder,
                           kTimeoutMs);
  // *id is already written here, so after a null result the caller can still tell a refused
  // connect (negative id) from a connection that was made but not accepted in time.
  if (*id < 0) return nullptr;
  // Accepting after Connect on one thread does not deadlock: TCP completes the handshake from the
  // listener's queue, before anyone calls accept.
  const platform::SocketHandle accepted = listener->AcceptWithin(kTimeoutMs);
  if (accepted == platform::kInvalidSocket) return nullptr;
  return std::make_unique<RawPeer>(accepted);
}

// A started engine answers every further Start with -1, whatever port is asked for, and keeps the
// listening socket it has. The flags alone could not show that the socket survived, so real
// connects to both ports follow.
TEST(MessengerStartTest, SecondStartFailsAndChangesNothing) {
  COstMessenger messenger;
  MessengerTestPeer peer(&messenger);
  const uint16_t port = StartOnFreePort(&messenger);
  ASSERT_NE(0, port);
  // A free port, so that the failure below comes from the engine being started already and not
  // from a port in use.
  const uint16_t otherPort = testing_support::FreePort();
  EXPECT_EQ(-1, messenger.Start(otherPort));
  // Port 0 asks for no listening socket and so cannot fail on a bind; only the started state can
  // refuse it.
  EXPECT_EQ(-1, messenger.Start(0));
  EXPECT_TRUE(peer.started());
  EXPECT_TRUE(peer.listening());
  RawPeer onFirst;
  EXPECT_TRUE(onFirst.Connect(port)) << "the first listening socket stays";
  RawPeer onSecond;
  EXPECT_FALSE(onSecond.Connect(otherPort)) << "the second Start must not listen";
}

TEST(MessengerStartTest, StartWithoutPortRunsWorkerWithoutListening) {
  RecordedMessenger engine;
  COstMessenger& messenger = engine.messenger;
  MessengerTestPeer& peer = engine.peer;
  EventRecorder& recorder = engine.recorder;
  // A new engine is in non-blocking mode, and the successful Start(0) switches it. Connect takes a
  // different branch in each mode, which is why some tests below also run on an engine that was
  // never started.
  EXPECT_FALSE(peer.blockingMode());
  ASSERT_EQ(1, messenger.Start(0));
  EXPECT_TRUE(peer.started());
  EXPECT_TRUE(peer.blockingMode());
  EXPECT_FALSE(peer.listening());
  // Only a running worker delivers received data.
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  ConnectionId id = -1;
  auto remote = ConnectOutgoing(&messenger, &listener, &recorder, &id);
  ASSERT_NE(nullptr, remote);
  ASSERT_TRUE(remote->SendAll("ping", 4));
  // Waits for the count and compares the bytes afterwards, because TCP may deliver the four bytes
  // in more than one event.
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataFor(id).size() == 4; }));
  EXPECT_EQ(std::vector<unsigned char>({'p', 'i', 'n', 'g'}), recorder.DataFor(id));
}

// The port is held once by a plain listening socket and once by another engine, so the exclusive
// bind is checked against a foreign socket and against one opened the way the engine opens its
// own.
TEST(MessengerStartTest, StartOnPortAnotherSocketListensOnFails) {
  enum class Holder { kLoopbackListener, kOtherMessenger };
  for (Holder holder : {Holder::kLoopbackListener, Holder::kOtherMessenger}) {
    SCOPED_TRACE(holder == Holder::kLoopbackListener ? "loopback listener" : "other messenger");
    // Both holders are declared outside the branches so that the chosen one keeps the port until
    // the end of the pass; declared inside, it would release the port before Start is tried.
    std::unique_ptr<LoopbackListener> listener;
    std::unique_ptr<COstMessenger> other;
    uint16_t port = 0;
    if (holder == Holder::kLoopbackListener) {
      listener = std::make_unique<LoopbackListener>();
      ASSERT_TRUE(listener->ok());
      port = listener->port();
    } else {
      other = std::make_unique<COstMessenger>();
      port = StartOnFreePort(other.get());
      ASSERT_NE(0, port);
    }
    COstMessenger messenger;
    MessengerTestPeer peer(&messenger);
    EXPECT_EQ(-1, messenger.Start(port));
    EXPECT_NE(0, peer.lastError());
    EXPECT_FALSE(peer.started());
    EXPECT_FALSE(peer.listening());
    EXPECT_TRUE(peer.blockingMode()) << "a failed Start still sets blocking mode";
    // The result 1 is the proof: an engine that counted as started would answer -1 here, as in the
    // test of the second Start.
    EXPECT_EQ(1, messenger.Start(0)) << "the failed Start left the engine stopped";
  }
}

TEST(MessengerRegisterTest, SecondRegistrationKeepsFirstHandler) {
  RecordedMessenger engine;
  COstMessenger& messenger = engine.messenger;
  MessengerTestPeer& peer = engine.peer;
  EventRecorder& recorder = engine.recorder;
  std::atomic<int> secondCalls{0};
  // Both registrations return 0, so the result cannot tell which handler is in force. The slots'
  // callback and context show it first, then an event from a real peer.
  EXPECT_EQ(0, messenger.RegisterHandler(EventRecorder::Callback, &recorder));
  EXPECT_EQ(0, messenger.RegisterHandler(CountCalls, &secondCalls));
  ASSERT_EQ(static_cast<std::size_t>(COstMessenger::kSlotCount), peer.slotCount());
  // All slots exist from the registration on, each carrying its index as its id, before the engine
  // has started or a peer has come.
  for (ConnectionId id = 0; id < COstMessenger::kSlotCount; ++id) {
    const auto slot = peer.slot(id);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(id, slot->id);
    EXPECT_EQ(&EventRecorder::Callback, slot->callback);
    EXPECT_EQ(&recorder, slot->context);
    EXPECT_FALSE(slot->connected);
  }
  const uint16_t port = StartOnFreePort(&messenger);
  ASSERT_NE(0, port);
  RawPeer remote;
  ASSERT_TRUE(remote.Connect(port));
  // This wait has to come before the counter is read: a zero read before the event was raised
  // would prove nothing.
  EXPECT_TRUE(recorder.WaitFor(0, EventConnected).has_value());
  EXPECT_EQ(0, secondCalls.load());
}

// The test accepts none of its connections; each completes from the listener's queue. The sequence
// 33, stop, 33, 34, stop, 33 shows that ids grow within one run and that Stop sets the count back.
TEST(MessengerConnectTest, OutgoingIdsCountFrom33AndRestartAfterStop) {
  LoopbackListener listener(16);
  ASSERT_TRUE(listener.ok());
  RecordedMessenger engine;
  COstMessenger& messenger = engine.messenger;
  EventRecorder& recorder = engine.recorder;
  // Never started: the non-blocking branch numbers the same way.
  EXPECT_EQ(33, messenger.Connect(kLoopback, listener.port(), EventRecorder::Callback, &recorder,
                                  kTimeoutMs));
  // Stop succeeds on an engine that was never started, and it still drops the connection and
  // resets the numbering.
  EXPECT_EQ(1, messenger.Stop());
  ASSERT_EQ(1, messenger.Start(0));
  EXPECT_EQ(33, messenger.Connect(kLoopback, listener.port(), EventRecorder::Callback, &recorder,
                                  kTimeoutMs));
  EXPECT_EQ(34, messenger.Connect(kLoopback, listener.port(), EventRecorder::Callback, &recorder,
                                  kTimeoutMs));
  EXPECT_EQ(1, messenger.Stop());
  ASSERT_EQ(1, messenger.Start(0));
  EXPECT_EQ(33, messenger.Connect(kLoopback, listener.port(), EventRecorder::Callback, &recorder,
                                  kTimeoutMs));
}

// Both connect branches are tried, since each has its own way to find out that the peer refused.
TEST(MessengerConnectTest, RefusedConnectRaisesNothingAndUsesNoId) {
  for (bool startFirst : {true, false}) {
    SCOPED_TRACE(startFirst ? "started (blocking)" : "never started (non-blocking)");
    RecordedMessenger engine;
    COstMessenger& messenger = engine.messenger;
    MessengerTestPeer& peer = engine.peer;
    EventRecorder& recorder = engine.recorder;
    if (startFirst) {
      ASSERT_EQ(1, messenger.Start(0));
    }
    testing_support::RefusingPort refusing;
    const uint16_t closedPort = refusing.port();
    ASSERT_NE(0, closedPort);
    EXPECT_EQ(-1,
              messenger.Connect(kLoopback, closedPort, EventRecorder::Callback, &recorder, 2000));
    EXPECT_NE(0, peer.lastError());
    EXPECT_EQ(0u, recorder.count());
    EXPECT_EQ(0u, peer.outgoingCount());
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    // The refused attempt came first, so an id of 34 here would mean that it had used up 33.
    EXPECT_EQ(33, messenger.Connect(kLoopback, listener.port(), EventRecorder::Callback, &recorder,
                                    kTimeoutMs));
  }
}

TEST(MessengerConnectTest, EventConnectedArrivesInsideConnectWithCallersText) {
  // Both texts name 127.0.0.1; the event must carry the caller's text, not a reformatting.
  for (const char* text : {"127.0.0.1", "127.000.000.001"}) {
    SCOPED_TRACE(text);
    // Guards the premise of the test: both spellings parse to the same address, so a difference in
    // the event's text can only come from the engine rewriting it.
    ASSERT_EQ(platform::ParseIPv4(kLoopback), platform::ParseIPv4(text));
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    RecordedMessenger engine;
    COstMessenger& messenger = engine.messenger;
    EventRecorder& recorder = engine.recorder;
    ASSERT_EQ(1, messenger.Start(0));
    const ConnectionId id =
        messenger.Connect(text, listener.port(), EventRecorder::Callback, &recorder, kTimeoutMs);
    ASSERT_EQ(33, id);
    // No wait: the event was raised before Connect returned.
    const std::vector<RecordedEvent> events = recorder.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(id, events[0].id);
    EXPECT_EQ(EventConnected, events[0].code);
    EXPECT_EQ(&recorder, events[0].context);
    EXPECT_EQ(text, events[0].address);
    EXPECT_EQ(listener.port(), events[0].port);
    EXPECT_EQ(std::this_thread::get_id(), events[0].thread) << "raised on the calling thread";
    // A callback may therefore use the new id at once, from inside the event and before Connect
    // has returned it.
    EXPECT_TRUE(events[0].outgoingPresent) << "the record exists when the event is raised";
  }
}

TEST(MessengerConnectTest, UpperPortBitsBindLocalPort) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  RecordedMessenger engine;
  ASSERT_EQ(1, engine.messenger.Start(0));
  // A test port, tried until one binds: another program may hold the first ones.
  ConnectionId id = -1;
  const uint16_t localPort = testing_support::StartOnTestPort([&](uint16_t port) {
    // The local port goes in the upper 16 bits and the remote port in the lower: local 40000
    // (0x9C40) and remote 5000 (0x1388) give 0x9C401388. The cast comes before the shift because a
    // uint16_t promotes to int, and a port of 32768 or more would be shifted into its sign bit.
    const uint32_t ports = (static_cast<uint32_t>(port) << 16) | listener.port();
    id = engine.messenger.Connect(kLoopback, ports, EventRecorder::Callback, &engine.recorder,
                                  kTimeoutMs);
    return id >= 0;
  });
  ASSERT_NE(0, localPort);
  // Still the first id, however many local ports were tried: an attempt whose bind fails takes no
  // number.
  ASSERT_EQ(33, id);
  platform::PollEntry entry{listener.socket(), platform::kReadable, 0};
  // The bounded wait comes before Accept, so that a connection that never arrives fails the test
  // instead of hanging it.
  ASSERT_EQ(1, platform::WaitForReadiness(&entry, 1, kTimeoutMs));
  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;
  RawPeer accepted(platform::Accept(listener.socket(), &peerAddress, &peerPort));
  ASSERT_TRUE(accepted.connected());
  // Seen from the accepting side, the peer's port is the port the engine's socket was bound to.
  EXPECT_EQ(localPort, peerPort) << "the connection leaves from the given local port";
  const auto events = engine.recorder.events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(listener.port(), events[0].port) << "the event names the remote port alone";

  // A local port another socket listens on cannot be bound: no id is used.
  const uint32_t taken = (static_cast<uint32_t>(listener.port()) << 16) | listener.port();
  EXPECT_EQ(-1, engine.messenger.Connect(kLoopback, taken, EventRecorder::Callback,
                                         &engine.recorder, kTimeoutMs));
  EXPECT_NE(0, engine.peer.lastError());
  EXPECT_EQ(1u, engine.recorder.count());
  // 34 follows 33 directly, so the failed bind left no gap in the numbering.
  EXPECT_EQ(34, engine.messenger.Connect(kLoopback, listener.port(), EventRecorder::Callback,
                                         &engine.recorder, kTimeoutMs));
}

// A started, listening messenger with registered slots and one open outgoing connection.
class OpenMessengerTest : public ::testing::Test {
 protected:
  // The handler is registered after Start but before a test connects a slot peer, which would
  // otherwise be closed unannounced. The outgoing connection has its own handler argument and its
  // EventConnected is already recorded, so tests compare event counts with a snapshot and not with
  // zero.
  void SetUp() override {
    ASSERT_TRUE(listener_.ok());
    port_ = StartOnFreePort(&messenger_);
    ASSERT_NE(0, port_);
    ASSERT_EQ(0, messenger_.RegisterHandler(EventRecorder::Callback, &recorder_));
    outgoingPeer_ = ConnectOutgoing(&messenger_, &listener_, &recorder_, &outgoingId_);
    ASSERT_NE(nullptr, outgoingPeer_);
    ASSERT_EQ(COstMessenger::kFirstOutgoingId, outgoingId_);
  }

  // Connects a peer to the listening socket and waits until it holds a slot.
  std::unique_ptr<RawPeer> ConnectSlotPeer(ConnectionId expectedSlot) {
    auto remote = std::make_unique<RawPeer>();
    if (!remote->Connect(port_)) return nullptr;
    // A successful connect shows only that the system completed the handshake. The event shows
    // that the worker has accepted the peer and given it the slot, which the tests rely on when
    // they use the id.
    if (!recorder_.WaitFor(expectedSlot, EventConnected)) return nullptr;
    return remote;
  }

  LoopbackListener listener_;
  // Has to be declared before the three references below, which are bound to its members. Members
  // are destroyed in reverse order, so the raw outgoing peer goes before the engine, and the
  // engine before the listener.
  RecordedMessenger engine_;
  COstMessenger& messenger_ = engine_.messenger;
  MessengerTestPeer& peer_ = engine_.peer;
  EventRecorder& recorder_ = engine_.recorder;
  uint16_t port_ = 0;
  ConnectionId outgoingId_ = -1;
  std::unique_ptr<RawPeer> outgoingPeer_;
};

TEST_F(OpenMessengerTest, SendResults) {
  // One byte longer than a call may send, so that the pointer covers the stated length in every
  // case, even in the one that must be refused for its size.
  const std::vector<unsigned char> big(COstMessenger::kReceiveBufferSize + 1, 0x5A);
  struct Case {
    const char* what;
    ConnectionId id;
    int32_t length;
    int32_t expected;
  };
  // The results keep two failures apart: -2 is a slot that exists but has no connection, -1 is an
  // id that names nothing or a length over the limit. A length of 0 on an open connection is a
  // success that sends nothing.
  const Case cases[] = {
      {"one byte above the limit", outgoingId_, COstMessenger::kReceiveBufferSize + 1, -1},
      {"nothing to send on an open connection", outgoingId_, 0, 0},
      {"id 32 names nothing", 32, 1, -1},
      {"free slot", 0, 1, -2},
      {"last free slot", 31, 1, -2},
      {"unknown outgoing id", outgoingId_ + 1, 1, -1},
      {"negative id", -1, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, messenger_.Send(c.id, big.data(), c.length, 1000));
  }
  // None of the above put a byte on the wire; a real send arrives alone.
  const char message[] = "hello";
  EXPECT_EQ(5, messenger_.Send(outgoingId_, message, 5, 1000));
  // Reading until the line is quiet, rather than reading five bytes, lets any byte from the
  // earlier calls show up as extra data.
  EXPECT_EQ(std::vector<unsigned char>(message, message + 5),
            outgoingPeer_->ReceiveUntilQuiet(300));
}

TEST_F(OpenMessengerTest, SendReachesSlotPeer) {
  auto remote = ConnectSlotPeer(0);
  ASSERT_NE(nullptr, remote);
  const auto bytes = testing_support::PatternBytes(COstMessenger::kReceiveBufferSize, 7);
  std::vector<unsigned char> received;
  // The peer has to read while Send runs: a full buffer's worth can exceed what the sockets hold,
  // and with no reader the call could stop at its time-out with a short count.
  std::thread reader([&] { received = remote->Receive(bytes.size(), kTimeoutMs); });
  EXPECT_EQ(static_cast<int32_t>(bytes.size()),
            messenger_.Send(0, bytes.data(), static_cast<int32_t>(bytes.size()), kTimeoutMs));
  // Only after the join may this thread look at the received bytes, which the reader writes
  // without a lock.
  reader.join();
  EXPECT_TRUE(received == bytes) << "received " << received.size() << " bytes";
}

TEST_F(OpenMessengerTest, SendGatherPutsItsSpansOnTheWireInOrderAsOnePiece) {
  const auto bytes = testing_support::PatternBytes(COstMessenger::kReceiveBufferSize, 11);
  // The lengths below are 11 + 1 + 700000 + 348563 + 1 = 1048576, and each span starts where the
  // one before it ended: 0, 11, 12, 700012, 1048575. The wire must therefore carry exactly this
  // pattern, and a lost, repeated or reordered span would show in the comparison.
  const unsigned char* at = bytes.data();
  // Empty spans anywhere, and spans that add up to exactly the most one call takes.
  const platform::SendSpan spans[] = {
      {at, 0},           {at, 11},         {at + 11, 0},          {at + 11, 1},
      {at + 12, 700000}, {at + 700012, 0}, {at + 700012, 348563}, {at + 1048575, 1}};
  std::vector<unsigned char> received;
  std::thread reader([&] { received = outgoingPeer_->Receive(bytes.size(), kTimeoutMs); });
  EXPECT_EQ(COstMessenger::kReceiveBufferSize, messenger_.SendGather(outgoingId_, spans, 8, 1000));
  reader.join();
  EXPECT_TRUE(received == bytes) << "received " << received.size() << " bytes";

  struct Case {
    const char* what;
    ConnectionId id;
    std::vector<platform::SendSpan> spans;
    int32_t expected;
  };
  const platform::SendSpan one{at, 1};
  // A span of length 0 may have a null pointer, and a call whose spans add up to nothing returns
  // 0. The limit applies to the sum: 1048576 + 1 is refused though the first span alone would fit.
  // A negative length refuses the whole call, including the valid byte before it.
  const Case cases[] = {
      {"no spans", outgoingId_, {}, 0},
      {"only empty spans", outgoingId_, {{at, 0}, {nullptr, 0}}, 0},
      {"one byte above the limit", outgoingId_, {{at, 1048576}, one}, -1},
      {"a negative span", outgoingId_, {one, {at, -1}}, -1},
      {"more spans than a call takes", outgoingId_,
       std::vector<platform::SendSpan>(platform::kMaxSendSpans + 1, one), -1},
      {"free slot", 0, {one}, -2},
      {"unknown outgoing id", outgoingId_ + 1, {one}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, messenger_.SendGather(c.id, c.spans.data(),
                                                static_cast<int32_t>(c.spans.size()), 1000));
  }
  EXPECT_TRUE(outgoingPeer_->ReceiveUntilQuiet(300).empty()) << "a refused call sent bytes";
}

// The peer accepted and never reads: once every buffer on the way is full, each Send ends when
// its time-out does with what went out, and what went out is exactly what the peer later reads.
TEST_F(OpenMessengerTest, SendToAPeerThatStopsReadingEndsWithItsTimeOut) {
  constexpr int32_t kShortTimeoutMs = 300;
  constexpr int kMostCalls = 100;  // far more than the buffers of a loopback connection hold
  // Eight bytes short of the limit leaves room for the header and trailer: 7 + 1048568 + 1 =
  // 1048576, so a complete call returns exactly kReceiveBufferSize.
  const auto payload = testing_support::PatternBytes(COstMessenger::kReceiveBufferSize - 8, 5);
  const unsigned char header[7] = {1, 2, 3, 4, 5, 6, 7};
  const unsigned char trailer = 0x24;
  // A flat copy of what the three spans put on the wire, needed to tell which bytes a partial send
  // covered.
  std::vector<unsigned char> piece(header, header + 7);
  piece.insert(piece.end(), payload.begin(), payload.end());
  piece.push_back(trailer);

  std::atomic<bool> done{false};
  std::vector<unsigned char> sent;
  // A value outside the expected results. If no call ever comes up short, it stays and fails the
  // check for a result of at least 0.
  int32_t shortResult = -100;
  double shortSeconds = 0;
  std::thread sender([&] {
    const platform::SendSpan spans[] = {
        {header, 7}, {payload.data(), static_cast<int32_t>(payload.size())}, {&trailer, 1}};
    for (int call = 0; call < kMostCalls; ++call) {
      const auto start = std::chrono::steady_clock::now();
      const int32_t result = messenger_.SendGather(outgoingId_, spans, 3, kShortTimeoutMs);
      // A partial result counts from the start of the header across the spans: 107 would mean the
      // 7 header bytes and the first 100 of the payload.
      if (result > 0) sent.insert(sent.end(), piece.begin(), piece.begin() + result);
      // Stops at the first call that was not complete, whether short, 0 or negative. Another call
      // would start a new header in the middle of a broken-off piece.
      if (result != COstMessenger::kReceiveBufferSize) {
        shortResult = result;
        shortSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        break;
      }
    }
    done = true;
  });
  // Should the bound be broken, a reset of the peer frees the sender for the assertions.
  const bool ended = WaitUntil([&] { return done.load(); }, 120000);
  if (!ended) outgoingPeer_->Reset();
  // The join makes the sender's plain variables readable here; only the flag is atomic, because it
  // alone is polled while the sender runs.
  sender.join();
  ASSERT_TRUE(ended) << "a Send to a peer that does not read never returned";
  ASSERT_GE(shortResult, 0) << "the connection failed instead of timing out";
  EXPECT_LT(shortResult, COstMessenger::kReceiveBufferSize);
  // Far above the 300 ms asked for, so that a loaded machine passes while a call that ignores its
  // time-out does not.
  EXPECT_LT(shortSeconds, 30.0) << "the call that timed out outlasted its time-out by far";
  // The peer reads for the first time here. It asks for exactly the reported number of bytes, and
  // the quiet check at the end catches any that went out unreported.
  const std::vector<unsigned char> received = outgoingPeer_->Receive(sent.size(), 60000);
  EXPECT_EQ(sent.size(), received.size());
  EXPECT_TRUE(received == sent) << "the peer read other bytes than Send reported as sent";
  EXPECT_TRUE(outgoingPeer_->ReceiveUntilQuiet(300).empty()) << "more went out than reported";
}

TEST_F(OpenMessengerTest, CloseConnectionResults) {
  // 32 lies in the gap between the last slot and the first outgoing id; the others lie just past
  // the open connection, below zero and far above.
  for (ConnectionId unknown : {32, outgoingId_ + 1, -1, 1000}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(-2, messenger_.CloseConnection(unknown));
  }
  // A free slot: done, and nothing changes.
  EXPECT_EQ(1, messenger_.CloseConnection(5));
  // Closing a free slot leaves the slot's handler context in place, so the slot can still serve a
  // later peer without a new registration.
  ASSERT_TRUE(peer_.slot(5).has_value());
  EXPECT_FALSE(peer_.slot(5)->connected);
  EXPECT_EQ(&recorder_, peer_.slot(5)->context);
  EXPECT_EQ(0, peer_.acceptedCount());

  // A connected slot: closed without an event and free for the next peer.
  auto slotPeer = ConnectSlotPeer(0);
  ASSERT_NE(nullptr, slotPeer);
  ASSERT_EQ(1, peer_.acceptedCount());
  // Taken after the slot peer's EventConnected has been recorded, so an event raised by either
  // close below would change the count.
  const std::size_t eventsBefore = recorder_.count();
  EXPECT_EQ(1, messenger_.CloseConnection(0));
  EXPECT_FALSE(peer_.slot(0)->connected);
  EXPECT_EQ(platform::kInvalidSocket, peer_.slot(0)->socket);
  EXPECT_EQ(0, peer_.acceptedCount());
  EXPECT_TRUE(SeesEndOfStream(slotPeer.get()));
  // -2, not -1: a closed slot still exists without a connection. An outgoing connection's record
  // is removed instead, so Send to its old id gives -1 and a second close gives -2.
  EXPECT_EQ(-2, messenger_.Send(0, "x", 1, 1000));
  EXPECT_EQ(eventsBefore, recorder_.count()) << "CloseConnection raises no event";

  // An outgoing connection: the record goes.
  EXPECT_EQ(1, messenger_.CloseConnection(outgoingId_));
  EXPECT_FALSE(peer_.hasOutgoing(outgoingId_));
  EXPECT_EQ(-1, messenger_.Send(outgoingId_, "x", 1, 1000));
  EXPECT_EQ(-2, messenger_.CloseConnection(outgoingId_));
  EXPECT_TRUE(SeesEndOfStream(outgoingPeer_.get()));
  EXPECT_EQ(eventsBefore, recorder_.count()) << "CloseConnection raises no event";
}

TEST_F(OpenMessengerTest, StopRaisesNoEventsAndDropsSlots) {
  auto slotPeer = ConnectSlotPeer(0);
  ASSERT_NE(nullptr, slotPeer);
  // Leave a non-zero lastError behind for Stop to clear.
  testing_support::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  EXPECT_EQ(-1, messenger_.Connect(kLoopback, refusing.port(), EventRecorder::Callback, &recorder_,
                                   2000));
  ASSERT_NE(0, peer_.lastError());
  // The refused connect above raised nothing, so the count covers just the two connections that
  // Stop is about to end.
  const std::size_t eventsBefore = recorder_.count();

  EXPECT_EQ(1, messenger_.Stop());
  EXPECT_TRUE(SeesEndOfStream(slotPeer.get()));
  EXPECT_TRUE(SeesEndOfStream(outgoingPeer_.get()));
  EXPECT_EQ(eventsBefore, recorder_.count()) << "Stop raises no events";
  EXPECT_FALSE(peer_.started());
  EXPECT_FALSE(peer_.listening());
  EXPECT_EQ(0u, peer_.slotCount());
  EXPECT_EQ(0u, peer_.outgoingCount());
  EXPECT_EQ(0, peer_.acceptedCount());
  EXPECT_EQ(0, peer_.lastError());
  EXPECT_TRUE(peer_.blockingMode()) << "Stop keeps blocking mode";
  // The slots themselves are gone, so id 0 now names nothing and gives -1, where a free slot would
  // give -2. In the same way, CloseConnection gives -2 here, not the 1 of a free slot.
  EXPECT_EQ(-1, messenger_.Send(0, "x", 1, 1000)) << "no slots after Stop";
  EXPECT_EQ(-2, messenger_.CloseConnection(0));

  // Started again without RegisterHandler, arriving peers are closed unannounced.
  port_ = StartOnFreePort(&messenger_);
  ASSERT_NE(0, port_);
  RawPeer early;
  ASSERT_TRUE(early.Connect(port_));
  EXPECT_TRUE(SeesEndOfStream(&early));
  EXPECT_EQ(eventsBefore, recorder_.count());
  // This registration takes effect, unlike a second one on a running engine, because Stop removed
  // the slots that held the first handler.
  ASSERT_EQ(0, messenger_.RegisterHandler(EventRecorder::Callback, &recorder_));
  auto registered = ConnectSlotPeer(0);
  EXPECT_NE(nullptr, registered);
}

TEST_F(OpenMessengerTest, AcceptedAndOutgoingConnectionsSendSmallWritesAtOnce) {
  auto slotPeer = ConnectSlotPeer(0);
  ASSERT_NE(nullptr, slotPeer);
  const auto slot = peer_.slot(0);
  ASSERT_TRUE(slot.has_value());
  bool on = false;
  // With no-delay on, TCP sends a small write without holding it back until earlier data is
  // acknowledged. The option belongs to each socket, so the accepted and the connected one are
  // asked separately.
  ASSERT_TRUE(platform::GetNoDelay(slot->socket, &on));
  EXPECT_TRUE(on) << "accepted connection";
  const auto record = peer_.outgoing(outgoingId_);
  ASSERT_TRUE(record.has_value());
  // Set back so that the true left from the accepted socket cannot pass for an answer about this
  // one.
  on = false;
  ASSERT_TRUE(platform::GetNoDelay(record->socket, &on));
  EXPECT_TRUE(on) << "outgoing connection";
}

// The worker waits without a time limit while nothing happens; host operations that take the
// engine's locks must not wait for that wait to end.
TEST_F(OpenMessengerTest, HostOperationsDoNotWaitForAnIdleWorker) {
  auto slotPeer = ConnectSlotPeer(0);
  ASSERT_NE(nullptr, slotPeer);
  platform::SleepMilliseconds(100);  // let the worker settle into its wait
  std::atomic<bool> done{false};
  // The number of the last step that succeeded, or the negated number of the one that failed: -3
  // means that the close and the registration worked and the second connection did not.
  std::atomic<int> step{0};
  std::thread host([&] {
    step = messenger_.CloseConnection(0) == 1 ? 1 : -1;
    if (step != 1) return;
    step = messenger_.RegisterHandler(EventRecorder::Callback, &recorder_) == 0 ? 2 : -2;
    if (step != 2) return;
    ConnectionId id = -1;
    auto second = ConnectOutgoing(&messenger_, &listener_, &recorder_, &id);
    step = second != nullptr ? 3 : -3;
    if (step != 3) return;
    step = messenger_.CloseConnection(id) == 1 ? 4 : -4;
    // Reached only after all four steps. A step that fails returns earlier, so the wait below runs
    // out and the message names that step.
    done = true;
  });
  // Generous: each operation takes well under a millisecond when it need not wait.
  const bool finished = WaitUntil([&] { return done.load(); }, 10000);
  // A worker that held the locks while waiting ends for good here, so the join cannot hang.
  if (!finished) messenger_.Stop();
  host.join();
  ASSERT_TRUE(finished) << "host operations waited for the worker; got to step " << step;
  // Read after the join, when the host thread can no longer change it.
  EXPECT_EQ(4, step.load());
  EXPECT_TRUE(SeesEndOfStream(slotPeer.get()));
}

TEST(MessengerLifetimeTest, DestroyingStartedMessengerClosesConnectionsSilently) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  // The recorder outlives the messenger, whose worker may call it until destruction.
  COstMessenger* const engine = new COstMessenger;
  // Built before the unique_ptr takes the engine, so that locals are destroyed in the order the
  // test needs: the engine first, then the recorder. This also holds when an ASSERT leaves the
  // test early.
  EventRecorder recorder(engine);
  std::unique_ptr<COstMessenger> messenger(engine);
  const uint16_t port = StartOnFreePort(messenger.get());
  ASSERT_NE(0, port);
  ASSERT_EQ(0, messenger->RegisterHandler(EventRecorder::Callback, &recorder));
  RawPeer slotPeer;
  ASSERT_TRUE(slotPeer.Connect(port));
  ASSERT_TRUE(recorder.WaitFor(0, EventConnected).has_value());
  ConnectionId id = -1;
  auto outgoingPeer = ConnectOutgoing(messenger.get(), &listener, &recorder, &id);
  ASSERT_NE(nullptr, outgoingPeer);
  const std::size_t eventsBefore = recorder.count();
  // Destroys the engine with no Stop before it, while one slot and one outgoing connection are
  // open. Both peers must see the end of their stream, and the recorder, still alive, would have
  // counted any event raised on the way.
  messenger.reset();
  EXPECT_TRUE(SeesEndOfStream(&slotPeer));
  EXPECT_TRUE(SeesEndOfStream(outgoingPeer.get()));
  EXPECT_EQ(eventsBefore, recorder.count());
}

}  // namespace
}  // namespace kvlink
