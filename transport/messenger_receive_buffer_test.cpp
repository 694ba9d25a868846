// An engine holds its 1 MiB receive buffer only while a connection has had bytes to read: idle
// engines, clients and servers hold none, the first receive after idling takes any size, and a
// buffer that cannot be made ends that connection alone. This program replaces the global
// operator new to count and fail the buffer's allocations, so it runs on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "testing/bytes.h"
#include "testing/client_link.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/replaced_new.h"
#include "testing/typed_server_fixture.h"
#include "transport/messenger.h"
#include "typed/typed_client.h"

namespace {

constexpr std::size_t kBufferBytes = kvlink::COstMessenger::kReceiveBufferSize;

// Allocations of the buffer's size; while gFailBuffers is set, each of them fails.
std::atomic<int> gBufferAllocations{0};
std::atomic<bool> gFailBuffers{false};

}  // namespace

void* kvlink::testing_support::WatchedAllocate(std::size_t size) {
  if (size == kBufferBytes) {
    ++gBufferAllocations;
    if (gFailBuffers) return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

namespace kvlink {
namespace {

using testing_support::LoopbackListener;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::WaitUntil;

// Wine can take seconds over a process's first engine and connection, more on a loaded machine.
constexpr int kPatienceMs = 30000;
// Long enough for many idle cycles of a woken worker, even on a loaded machine.
constexpr int kSettleMs = 200;

// Makes every allocation of the buffer's size fail while it lives.
class FailBuffers {
 public:
  FailBuffers() { gFailBuffers = true; }
  ~FailBuffers() { gFailBuffers = false; }
  FailBuffers(const FailBuffers&) = delete;
  FailBuffers& operator=(const FailBuffers&) = delete;
};

// An engine listening on a test port, with its handler, and a remote listener that its
// outgoing connections go to.
struct EngineUnderTest {
  RecordedMessenger engine;
  LoopbackListener remote;
  uint16_t port = 0;

  EngineUnderTest() {
    port = StartOnFreePort(&engine.messenger);
    engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder);
  }
  bool ok() const { return port != 0 && remote.ok(); }
  bool hasBuffer() const { return engine.peer.hasReceiveBuffer(); }

  // One connection of the engine, slot or outgoing, with the raw peer at its other end.
  struct Link {
    ConnectionId id = -1;
    std::unique_ptr<RawPeer> peer;
  };
  // Each test keeps at most one slot connected at a time, so every accept takes slot 0.
  Link AcceptedLink() {
    Link link;
    link.peer = std::make_unique<RawPeer>();
    const std::size_t before = engine.recorder.CountOf(0, EventConnected);
    if (!link.peer->Connect(port)) return link;
    if (WaitUntil([&] { return engine.recorder.CountOf(0, EventConnected) > before; }, kPatienceMs))
      link.id = 0;
    return link;
  }
  Link OutgoingLink() {
    Link link;
    const ConnectionId id =
        engine.messenger.Connect(testing_support::kLoopback, remote.port(), EventRecorder::Callback,
                                 &engine.recorder, kPatienceMs);
    if (id < COstMessenger::kFirstOutgoingId) return link;
    link.peer = std::make_unique<RawPeer>(remote.AcceptWithin(kPatienceMs));
    if (link.peer->connected()) link.id = id;
    return link;
  }
  // Bytes EventData brought for `id` from event `from` on; clears *withinBuffer when an event's
  // length lies outside 1 to kReceiveBufferSize.
  std::vector<unsigned char> DataSince(std::size_t from, ConnectionId id, bool* withinBuffer) {
    std::vector<unsigned char> bytes;
    const std::vector<RecordedEvent> events = engine.recorder.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].id != id || events[i].code != EventData) continue;
      if (events[i].data.empty() || events[i].data.size() > kBufferBytes) *withinBuffer = false;
      bytes.insert(bytes.end(), events[i].data.begin(), events[i].data.end());
    }
    return bytes;
  }
};

TEST(MessengerReceiveBufferTest, AnEngineMakesItsBufferForBytesAndGivesItBackWhenIdle) {
  EngineUnderTest t;
  ASSERT_TRUE(t.ok());
  const int allocationsBefore = gBufferAllocations;
  EngineUnderTest::Link slot = t.AcceptedLink();
  ASSERT_EQ(0, slot.id);
  EngineUnderTest::Link out = t.OutgoingLink();
  ASSERT_GE(out.id, COstMessenger::kFirstOutgoingId);
  platform::SleepMilliseconds(kSettleMs);
  EXPECT_FALSE(t.hasBuffer()) << "listening with two quiet connections";
  EXPECT_EQ(allocationsBefore, gBufferAllocations.load());

  ASSERT_TRUE(slot.peer->SendAll("abc", 3));
  ASSERT_TRUE(WaitUntil([&] { return t.engine.recorder.DataSize(0) == 3; }, kPatienceMs));
  EXPECT_TRUE(t.hasBuffer());
  // Kept while a connection is left, however quiet.
  slot.peer->Close();
  ASSERT_TRUE(t.engine.recorder.WaitFor(0, EventClosed, kPatienceMs).has_value());
  platform::SleepMilliseconds(kSettleMs);
  EXPECT_TRUE(t.hasBuffer()) << "the outgoing connection is still open";
  // A host's close of the last connection gives it back too.
  ASSERT_EQ(1, t.engine.messenger.CloseConnection(out.id));
  EXPECT_TRUE(WaitUntil([&] { return !t.hasBuffer(); }, kPatienceMs));

  // Made again for the next bytes, and gone with the engine's Stop.
  EngineUnderTest::Link again = t.OutgoingLink();
  ASSERT_GE(again.id, COstMessenger::kFirstOutgoingId);
  ASSERT_TRUE(again.peer->SendAll("de", 2));
  ASSERT_TRUE(WaitUntil([&] { return t.engine.recorder.DataSize(again.id) == 2; }, kPatienceMs));
  EXPECT_TRUE(t.hasBuffer());
  ASSERT_EQ(1, t.engine.messenger.Stop());
  EXPECT_FALSE(t.hasBuffer());
}

TEST(MessengerReceiveBufferTest, TheFirstReceiveAfterIdlingTakesEverySize) {
  const int32_t sizes[] = {1, 1460, 65536, COstMessenger::kReceiveBufferSize - 1,
                           COstMessenger::kReceiveBufferSize};
  for (const bool outgoing : {false, true}) {
    for (const int32_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << (outgoing ? "outgoing, " : "slot, ") << size << " B");
      EngineUnderTest t;
      ASSERT_TRUE(t.ok());
      // Never had a buffer, then gave it back: both are idle.
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(t.hasBuffer());
        const std::size_t from = t.engine.recorder.count();
        EngineUnderTest::Link link = outgoing ? t.OutgoingLink() : t.AcceptedLink();
        ASSERT_GE(link.id, 0);
        const std::vector<unsigned char> sent =
            PatternBytes(static_cast<std::size_t>(size), static_cast<uint32_t>(size + round));
        ASSERT_TRUE(link.peer->SendAll(sent));
        bool withinBuffer = true;
        ASSERT_TRUE(WaitUntil(
            [&] { return t.DataSince(from, link.id, &withinBuffer).size() >= sent.size(); },
            kPatienceMs));
        EXPECT_TRUE(sent == t.DataSince(from, link.id, &withinBuffer));
        EXPECT_TRUE(withinBuffer) << "an EventData outside 1 to kReceiveBufferSize bytes";
        if (outgoing) {
          ASSERT_EQ(1, t.engine.messenger.CloseConnection(link.id));
        } else {
          link.peer->Close();
          ASSERT_TRUE(t.engine.recorder.WaitFor(link.id, EventClosed, kPatienceMs).has_value());
        }
        ASSERT_TRUE(WaitUntil([&] { return !t.hasBuffer(); }, kPatienceMs));
      }
    }
  }
}

TEST(MessengerReceiveBufferTest, ABufferThatCannotBeMadeEndsOnlyThatConnection) {
  for (const bool outgoing : {false, true}) {
    SCOPED_TRACE(outgoing ? "outgoing" : "slot");
    EngineUnderTest t;
    ASSERT_TRUE(t.ok());
    EngineUnderTest::Link link = outgoing ? t.OutgoingLink() : t.AcceptedLink();
    ASSERT_GE(link.id, 0);
    {
      FailBuffers fail;
      ASSERT_TRUE(link.peer->SendAll("lost", 4));
      const auto ended = t.engine.recorder.WaitForEnd(link.id, kPatienceMs);
      ASSERT_TRUE(ended.has_value()) << "the connection was neither served nor dropped";
      EXPECT_EQ(EventError, ended->code);
      EXPECT_EQ(platform::NoBufferSpaceError(), ended->errorCode);
      EXPECT_EQ(0u, t.engine.recorder.DataSize(link.id));
      if (outgoing) {
        EXPECT_TRUE(WaitUntil([&] { return !t.engine.peer.hasOutgoing(link.id); }, kPatienceMs));
      } else {
        EXPECT_FALSE(ended->slotConnected) << "the slot is freed before its EventError";
        EXPECT_EQ(0, t.engine.peer.acceptedCount());
      }
      EXPECT_FALSE(t.hasBuffer());
    }
    // Memory back: the engine serves the next connection as ever.
    const std::size_t from = t.engine.recorder.count();
    EngineUnderTest::Link next = outgoing ? t.OutgoingLink() : t.AcceptedLink();
    ASSERT_GE(next.id, 0);
    ASSERT_TRUE(next.peer->SendAll("kept", 4));
    bool withinBuffer = true;
    EXPECT_TRUE(WaitUntil([&] { return t.DataSince(from, next.id, &withinBuffer).size() == 4; },
                          kPatienceMs));
  }
}

TEST(MessengerReceiveBufferTest, IdleTypedClientsAndTheirServerHoldNoBuffer) {
  constexpr int kClients = 4;
  TypedServerFixture fixture;
  ASSERT_NE(0, fixture.port());
  TypedServerTestPeer server(fixture.server);
  std::vector<std::unique_ptr<testing_support::TestClientLink>> links;
  std::vector<std::unique_ptr<CKvQVPIPEClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    links.push_back(std::make_unique<testing_support::TestClientLink>());
    clients.push_back(std::make_unique<CKvQVPIPEClient>(*links.back()));
    ASSERT_EQ(S_OK, clients.back()->Open(testing_support::kLoopback, fixture.port()));
    ASSERT_EQ(S_OK, clients.back()->Connect());
  }
  // The server reads the peer that came last and closes each earlier one once it is quiet.
  ASSERT_TRUE(
      WaitUntil([&] { return server.acceptedCount() == 1; }, TypedServerFixture::kPatienceMs));
  platform::SleepMilliseconds(kSettleMs);
  EXPECT_FALSE(server.engineHasReceiveBuffer());
  for (auto& link : links)
    EXPECT_FALSE(MessengerTestPeer(link->engine()).hasReceiveBuffer());

  // The client read now sends the largest frame, which arrives whole after the idle time.
  const std::vector<unsigned char> payload = PatternBytes(kBufferBytes, 19);
  ASSERT_EQ(S_OK,
            clients.back()->SendTyped(1, payload.data(), static_cast<int32_t>(payload.size())));
  ASSERT_TRUE(fixture.WaitFiled(1, 1));
  EXPECT_TRUE(payload == fixture.ReadFrame(1, 0));
  EXPECT_TRUE(server.engineHasReceiveBuffer());
  // Each client's engine reads the server's close and then holds no buffer either.
  fixture.server.Stop();
  for (auto& link : links) {
    const MessengerTestPeer engine(link->engine());
    EXPECT_TRUE(WaitUntil([&] { return engine.outgoingCount() == 0 && !engine.hasReceiveBuffer(); },
                          kPatienceMs));
  }
}

}  // namespace
}  // namespace kvlink
