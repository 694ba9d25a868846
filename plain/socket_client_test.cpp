#include "plain/socket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plain/plain_frame.h"
#include "testing/client_link.h"
#include "testing/loopback.h"
#include "testing/wire.h"

namespace kvlink {
namespace {

using testing_support::Hex;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using wire::PlainFrame;

constexpr int32_t kPiece = ClientCore::kMaxPiece;
// The payload whose frame just reaches the core's limit, with 7 bytes spent on header and
// terminator.
constexpr int32_t kLargestPayload = ClientCore::kMaxFrameSize - plain_frame::kOverhead;

// Records what the client hands over in place of the engine; `reply` decides each result.
class RecordingSender final : public PieceSender {
 public:
  using Reply = std::function<int32_t(int call, const unsigned char* data, int32_t length)>;

  // Without a reply function every piece is reported as sent in full.
  explicit RecordingSender(Reply reply = nullptr) : reply_(std::move(reply)) {}

  int32_t SendPiece(ConnectionId id, const platform::SendSpan* spans, int32_t count,
                    int32_t timeoutMs, int32_t*) override {
    // Flattened here, into the fake's own bytes: the client keeps no copy of a frame.
    std::vector<unsigned char> flat;
    for (int32_t i = 0; i < count; ++i) {
      const unsigned char* part = static_cast<const unsigned char*>(spans[i].data);
      flat.insert(flat.end(), part, part + spans[i].length);
    }
    const unsigned char* data = flat.data();
    const int32_t length = static_cast<int32_t>(flat.size());
    ids.push_back(id);
    offered.push_back(length);
    timeouts.push_back(timeoutMs);
    const int32_t result = reply_ ? reply_(static_cast<int>(offered.size()), data, length) : length;
    if (result > 0) accepted.insert(accepted.end(), data, data + result);
    return result;
  }

  std::vector<ConnectionId> ids;
  std::vector<int32_t> offered;
  std::vector<int32_t> timeouts;
  std::vector<unsigned char> accepted;  // the bytes each call reported as sent, in order

 private:
  Reply reply_;
};

// A client connected over loopback to a raw peer that sees exactly what goes on the wire.
struct ConnectedClient {
  LoopbackListener listener;
  testing_support::TestClientLink link;
  CKvSocketClient client{link};
  std::unique_ptr<RawPeer> peer;
  bool ok = false;

  // GoogleTest's fatal assertions can't be used in a constructor, so a failed step returns with ok
  // still false. Each test must assert ok before it touches peer, which may be null.
  ConnectedClient() {
    if (!listener.ok()) return;
    if (client.Open(kLoopback, listener.port()) != S_OK) return;
    if (client.Connect() != S_OK) return;
    // Connect has already succeeded on this same thread: the connection waits in the listener's
    // backlog until it is accepted here.
    peer.reset(new RawPeer(listener.AcceptWithin(5000)));
    ok = peer->connected();
  }
};

TEST(SocketClientTest, ExampleFramesReachTheWireByteForByte) {
  ConnectedClient fixture;
  ASSERT_TRUE(fixture.ok);
  ASSERT_EQ(S_OK, fixture.client.Send("abc", 3));
  EXPECT_EQ(Hex("00 05 00 00 00 03 61 62 63 24"), fixture.peer->Receive(10, 5000));
  // The length decides, not the pointer: N is 0 and no byte of the string may reach the wire.
  ASSERT_EQ(S_OK, fixture.client.Send("ignored", 0));
  EXPECT_EQ(Hex("00 05 00 00 00 00 24"), fixture.peer->Receive(7, 5000));
  ASSERT_EQ(S_OK, fixture.client.Send(nullptr, 0));
  EXPECT_EQ(Hex("00 05 00 00 00 00 24"), fixture.peer->Receive(7, 5000));
  // SendTyped has no meaning for plain frames: nothing may follow the frames above.
  EXPECT_EQ(S_OK, fixture.client.SendTyped(1, "xyz", 3));
  EXPECT_TRUE(fixture.peer->ReceiveUntilQuiet(200).empty());
}

TEST(SocketClientTest, FramesAreCutIntoEngineSizedPieces) {
  struct Case {
    int32_t payloadLength;
    std::vector<int32_t> pieces;
  };
  const Case cases[] = {
      {0, {7}},
      {kPiece - 7, {kPiece}},
      {kPiece - 6, {kPiece, 1}},
      {kLargestPayload, {kPiece, kPiece, kPiece, kPiece, kPiece, kPiece, kPiece, 954368}},
  };
  ConnectedClient fixture;
  ASSERT_TRUE(fixture.ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadLength);
    const std::vector<unsigned char> payload =
        PatternBytes(static_cast<std::size_t>(c.payloadLength), 7);
    RecordingSender sender;
    fixture.link.UseSender(&sender);
    EXPECT_EQ(S_OK, fixture.client.Send(payload.data(), c.payloadLength));
    fixture.link.UseSender(nullptr);
    EXPECT_EQ(c.pieces, sender.offered);
    EXPECT_EQ(PlainFrame(payload), sender.accepted);
    for (ConnectionId id : sender.ids)
      EXPECT_EQ(fixture.client.core().connection(), id);
    // Each piece may wait the time-out without progress from the last byte that moved; the
    // fake moves every byte at once.
    for (std::size_t i = 0; i < sender.timeouts.size(); ++i) {
      EXPECT_LE(sender.timeouts[i], 10000);
      EXPECT_GT(sender.timeouts[i], 5000);
    }
  }
}

TEST(SocketClientTest, ShortSendsContinueAtTheFirstUnsentByte) {
  ConnectedClient fixture;
  ASSERT_TRUE(fixture.ok);
  const std::vector<unsigned char> payload = PatternBytes(2500, 3);
  RecordingSender sender(
      [](int, const unsigned char*, int32_t length) { return length < 1000 ? length : 1000; });
  fixture.link.UseSender(&sender);
  EXPECT_EQ(S_OK, fixture.client.Send(payload.data(), 2500));
  fixture.link.UseSender(nullptr);
  EXPECT_EQ((std::vector<int32_t>{2507, 1507, 507}), sender.offered);
  EXPECT_EQ(PlainFrame(payload), sender.accepted);
}

TEST(SocketClientTest, RefusedArgumentsFailAndSendNothing) {
  struct Case {
    const char* name;
    bool nullData;
    int32_t length;
  };
  const Case cases[] = {
      {"negative length", false, -1},
      {"most negative length", false, INT32_MIN},
      {"one byte above the largest frame", false, kLargestPayload + 1},
      {"largest length", false, INT32_MAX},
      {"null data with a length", true, 1},
      {"null data with the largest length", true, kLargestPayload},
  };
  ConnectedClient fixture;
  ASSERT_TRUE(fixture.ok);
  const std::vector<unsigned char> data(static_cast<std::size_t>(kLargestPayload) + 1, 0x61);
  RecordingSender sender;
  fixture.link.UseSender(&sender);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(E_FAIL, fixture.client.Send(c.nullData ? nullptr : data.data(), c.length));
    EXPECT_TRUE(sender.offered.empty());
  }
  fixture.link.UseSender(nullptr);
  // The refusals left the connection usable and in step.
  ASSERT_EQ(S_OK, fixture.client.Send("abc", 3));
  EXPECT_EQ(Hex("00 05 00 00 00 03 61 62 63 24"), fixture.peer->Receive(10, 5000));
}

TEST(SocketClientTest, SendBeforeConnectBuildsTheFrameAndSendsNothing) {
  testing_support::TestClientLink link;
  CKvSocketClient client(link);
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
  RecordingSender sender;
  link.UseSender(&sender);
  EXPECT_EQ(S_OK, client.Send("abc", 3));
  EXPECT_TRUE(sender.offered.empty());
  // The same client connects and its next frame goes out whole.
  link.UseSender(nullptr);
  ASSERT_EQ(S_OK, client.Connect());
  RawPeer peer(listener.AcceptWithin(5000));
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(S_OK, client.Send("de", 2));
  EXPECT_EQ(Hex("00 05 00 00 00 02 64 65 24"), peer.ReceiveUntilQuiet(300));
}

TEST(SocketClientTest, AFrameThatFailsPartWayClosesItsConnection) {
  struct Case {
    const char* name;
    int failingCall;
    int32_t failure;
  };
  const Case cases[] = {
      {"first piece fails", 1, -1},
      {"second piece fails", 2, -1},
      {"second piece sends nothing", 2, 0},
      {"last piece fails", 3, -2},
  };
  const std::vector<unsigned char> payload = PatternBytes(2 * kPiece + 100, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedClient fixture;
    ASSERT_TRUE(fixture.ok);
    COstMessenger* engine = fixture.link.engine();
    // Pieces before the failing one really go out, so the peer sees a torn frame.
    RecordingSender sender([&](int call, const unsigned char* data, int32_t length) {
      if (call == c.failingCall) return c.failure;
      return engine->Send(fixture.client.core().connection(), data, length, 10000);
    });
    // The peer reads meanwhile: the engine's close lingers until what was sent is taken.
    const std::size_t tornBytes = static_cast<std::size_t>(c.failingCall - 1) * kPiece;
    std::vector<unsigned char> received;
    std::thread reader([&] { received = fixture.peer->Receive(tornBytes + 1, 20000); });
    fixture.link.UseSender(&sender);
    EXPECT_EQ(E_FAIL, fixture.client.Send(payload.data(), static_cast<int32_t>(payload.size())));
    fixture.link.UseSender(nullptr);
    reader.join();
    EXPECT_EQ(static_cast<std::size_t>(c.failingCall), sender.offered.size());
    EXPECT_EQ(tornBytes, received.size()) << "the connection must close after the torn part";
    // The engine no longer knows the connection: nothing more can follow the torn frame.
    EXPECT_EQ(E_FAIL, fixture.client.Send("abc", 3));
    EXPECT_EQ(E_FAIL, fixture.client.Disconnect());
  }
}

// What each operation returns in each state; every cell starts from a fresh client.
TEST(SocketClientTest, ResultsInEveryState) {
  using Reach = std::function<void(CKvSocketClient&, uint16_t port)>;
  struct Case {
    const char* state;
    Reach reach;
    KvResult connect, send, disconnect;
  };
  // ASSERT_EQ inside a lambda leaves just that lambda, so the loop below has to ask for a fatal
  // failure itself.
  const auto open = [](CKvSocketClient& c, uint16_t port) {
    ASSERT_EQ(S_OK, c.Open(kLoopback, port));
  };
  const auto connect = [open](CKvSocketClient& c, uint16_t port) {
    open(c, port);
    ASSERT_EQ(S_OK, c.Connect());
  };
  // The connection id outlives Close and Open. A client closed without ever connecting has nothing
  // to disconnect and returns S_OK, while one that was connected still holds an id the engine
  // doesn't know and gets E_FAIL. After reopening, Send fails for the same reason until the next
  // Connect.
  const Case cases[] = {
      {"created", [](CKvSocketClient&, uint16_t) {}, E_FAIL, E_FAIL, S_OK},
      {"open refused a null address",
       [](CKvSocketClient& c, uint16_t) { ASSERT_EQ(E_FAIL, c.Open(nullptr, 1)); }, E_FAIL, E_FAIL,
       S_OK},
      {"opened", open, S_OK, S_OK, S_OK},
      {"connected", connect, S_OK, S_OK, S_OK},
      {"disconnected",
       [connect](CKvSocketClient& c, uint16_t port) {
         connect(c, port);
         ASSERT_EQ(S_OK, c.Disconnect());
       },
       S_OK, E_FAIL, E_FAIL},
      {"closed without a connection",
       [open](CKvSocketClient& c, uint16_t port) {
         open(c, port);
         ASSERT_EQ(S_OK, c.Close());
       },
       E_FAIL, E_FAIL, S_OK},
      {"closed after a connection",
       [connect](CKvSocketClient& c, uint16_t port) {
         connect(c, port);
         ASSERT_EQ(S_OK, c.Close());
       },
       E_FAIL, E_FAIL, E_FAIL},
      {"reopened with the old connection id",
       [connect](CKvSocketClient& c, uint16_t port) {
         connect(c, port);
         ASSERT_EQ(S_OK, c.Close());
         ASSERT_EQ(S_OK, c.Open(kLoopback, port));
       },
       S_OK, E_FAIL, E_FAIL},
  };
  // The trace prints these as numbers: operation 2 is Disconnect.
  enum Operation { kConnect, kSend, kDisconnect, kSendTyped };
  for (const Case& c : cases) {
    for (Operation operation : {kConnect, kSend, kDisconnect, kSendTyped}) {
      SCOPED_TRACE(std::string(c.state) + ", operation " + std::to_string(operation));
      // No test peer accepts here: the backlog is enough for Connect to succeed, and the short
      // frame fits in the socket buffers.
      LoopbackListener listener;
      ASSERT_TRUE(listener.ok());
      CKvSocketClient client;
      c.reach(client, listener.port());
      if (::testing::Test::HasFatalFailure()) return;
      switch (operation) {
        case kConnect:
          EXPECT_EQ(c.connect, client.Connect());
          break;
        case kSend:
          EXPECT_EQ(c.send, client.Send("abc", 3));
          break;
        case kDisconnect:
          EXPECT_EQ(c.disconnect, client.Disconnect());
          break;
        case kSendTyped:
          // Even a null pointer with a negative length succeeds, since SendTyped looks at none of
          // its arguments.
          EXPECT_EQ(S_OK, client.SendTyped(0, nullptr, -5));
          break;
      }
    }
  }
}

TEST(SocketClientTest, SendFailsOnceThePeerHasClosed) {
  ConnectedClient fixture;
  ASSERT_TRUE(fixture.ok);
  ASSERT_EQ(S_OK, fixture.client.Send("abc", 3));
  fixture.peer->Close();
  // TCP may still take bytes for a moment after the peer has closed, so the first Sends can
  // succeed. The test repeats them until one fails.
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return fixture.client.Send("abc", 3) == E_FAIL; }, 30000));
  EXPECT_EQ(E_FAIL, fixture.client.Disconnect());
}

// Close from one thread while others send: Close waits for the frame in progress, the engine
// goes, and every Send after it fails rather than touching what Close released.
TEST(SocketClientTest, CloseWhileOtherThreadsSendEndsTheirSendsWithEFail) {
  const std::vector<unsigned char> payload = PatternBytes(65536, 2);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ConnectedClient fixture;
    ASSERT_TRUE(fixture.ok);
    // The peer drains until the close, so senders never wait on a full connection.
    std::thread reader([&] {
      std::vector<unsigned char> sink(65536);
      // Ends when the connection does, as Receive then returns zero or less; Close is what lets
      // this thread finish.
      while (platform::Receive(fixture.peer->socket(), sink.data(), 65536) > 0) {
      }
    });
    std::atomic<bool> closed{false};
    std::atomic<int> sentBeforeClose{0};
    std::atomic<int> failedAfterClose{0};
    std::atomic<int> succeededAfterClose{0};
    // Until the first Send that began after Close returned; one during Close may fail too.
    auto send = [&] {
      for (;;) {
        // Read before the Send starts. A Send that begins before Close returns and ends after it
        // is not judged, whichever result it gives.
        const bool afterClose = closed;
        const KvResult result = fixture.client.Send(payload.data(), 65536);
        // Each thread adds to one of the two counters once and then stops, so two threads must
        // give exactly 2 failures and 0 successes.
        if (afterClose) {
          (result == E_FAIL ? failedAfterClose : succeededAfterClose)++;
          return;
        }
        // A failure while Close is still running is not counted, and the loop tries again until it
        // sees closed.
        if (result == S_OK) ++sentBeforeClose;
      }
    };
    std::thread first(send);
    std::thread second(send);
    // Waits for 2 to 6 successful Sends depending on the round, for example 5 in round 3, so Close
    // meets the senders at different points.
    testing_support::WaitUntil([&] { return sentBeforeClose >= 2 + round % 5; }, 30000);
    EXPECT_EQ(S_OK, fixture.client.Close());
    // Set after Close has returned; any earlier, a Send that may still rightly succeed would be
    // counted as a late one.
    closed = true;
    first.join();
    second.join();
    reader.join();
    EXPECT_EQ(2, failedAfterClose.load());
    EXPECT_EQ(0, succeededAfterClose.load());
  }
}

TEST(SocketClientTest, CloseTwiceThenOpenAndConnectWorkAgainWithIdsFrom33) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  testing_support::TestClientLink link;
  CKvSocketClient client(link);
  EXPECT_EQ(S_OK, client.Close()) << "Close before Open";
  ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
  ASSERT_EQ(S_OK, client.Connect());
  EXPECT_EQ(33, client.core().connection());
  ASSERT_EQ(S_OK, client.Connect());
  EXPECT_EQ(34, client.core().connection());
  RawPeer first(listener.AcceptWithin(5000));
  RawPeer second(listener.AcceptWithin(5000));
  EXPECT_EQ(S_OK, client.Close());
  EXPECT_EQ(S_OK, client.Close());
  EXPECT_EQ(nullptr, link.engine());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
    ASSERT_EQ(S_OK, client.Connect());
    EXPECT_EQ(33, client.core().connection()) << "a new engine numbers from 33 again";
    RawPeer peer(listener.AcceptWithin(5000));
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(S_OK, client.Send("abc", 3));
    EXPECT_EQ(Hex("00 05 00 00 00 03 61 62 63 24"), peer.Receive(10, 5000));
    EXPECT_EQ(S_OK, client.Close());
  }
}

TEST(SocketClientTest, ASecondOpenSucceedsAndConnectUsesItsAddress) {
  LoopbackListener first;
  LoopbackListener second;
  ASSERT_TRUE(first.ok() && second.ok());
  CKvSocketClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, first.port()));
  EXPECT_EQ(S_OK, client.Open(kLoopback, second.port()));
  ASSERT_EQ(S_OK, client.Connect());
  RawPeer peer(second.AcceptWithin(5000));
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(S_OK, client.Send("", 0));
  EXPECT_EQ(Hex("00 05 00 00 00 00 24"), peer.Receive(7, 5000));
  // The replaced address must see no connection at all, so the wait has to run out with no socket.
  EXPECT_EQ(platform::kInvalidSocket, first.AcceptWithin(100));
}

}  // namespace
}  // namespace kvlink
