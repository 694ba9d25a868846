#include "typed/typed_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "testing/client_link.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "testing/wire.h"
#include "typed/typed_frame.h"

namespace kvlink {
namespace {

using testing_support::Hex;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::WaitUntil;
using wire::TypedFrame;

// The piece limit is also the largest typed payload, so a full payload never fits in one piece
// once its 12 extra bytes are added.
constexpr int32_t kPiece = ClientCore::kMaxPiece;

// Records every piece handed to it and answers with a scripted count per call.
class RecordingSender final : public PieceSender {
 public:
  // The spans keep the caller's pointers, to show that nothing was copied. The bytes are copied at
  // the time of the call, because the header lives on SendTyped's stack and is gone once it
  // returns.
  struct Piece {
    ConnectionId id;
    std::vector<platform::SendSpan> spans;
    std::vector<unsigned char> bytes;
  };
  // Bytes to report sent for call i (0-based); the default accepts the whole piece.
  std::function<int32_t(int call, int32_t length)> answer = [](int, int32_t length) {
    return length;
  };

  int32_t SendPiece(ConnectionId id, const platform::SendSpan* spans, int32_t count,
                    int32_t timeoutMs, int32_t*) override {
    // How long the piece may wait without progress: these instant fakes use next to none of it.
    EXPECT_LE(timeoutMs, ClientCore::kTimeoutMs);
    EXPECT_GT(timeoutMs, ClientCore::kTimeoutMs / 2);
    Piece piece{id, std::vector<platform::SendSpan>(spans, spans + count), {}};
    for (const platform::SendSpan& span : piece.spans) {
      const unsigned char* data = static_cast<const unsigned char*>(span.data);
      piece.bytes.insert(piece.bytes.end(), data, data + span.length);
    }
    const int32_t sent =
        answer(static_cast<int>(pieces.size()), static_cast<int32_t>(piece.bytes.size()));
    pieces.push_back(std::move(piece));
    return sent;
  }
  std::vector<int32_t> Lengths() const {
    std::vector<int32_t> lengths;
    for (const Piece& piece : pieces)
      lengths.push_back(static_cast<int32_t>(piece.bytes.size()));
    return lengths;
  }

  std::vector<Piece> pieces;
};

// A client connected to a raw loopback socket, with its pieces going to a fake when asked.
class ConnectedClient {
 public:
  ConnectedClient() {
    if (!listener.ok() || client.Open(kLoopback, listener.port()) != S_OK ||
        client.Connect() != S_OK) {
      return;
    }
    peer = std::make_unique<RawPeer>(listener.AcceptWithin(5000));
  }
  ~ConnectedClient() { link.UseSender(nullptr); }
  bool ok() const { return peer != nullptr && peer->connected(); }
  void UseFake() { link.UseSender(&fake); }
  // 0 while the engine still has the connection, -1 once it dropped it.
  int32_t ProbeConnection() {
    return link.engine()->Send(client.core().connection(), nullptr, 0, 0);
  }

  LoopbackListener listener;
  testing_support::TestClientLink link;
  CKvQVPIPEClient client{link};
  std::unique_ptr<RawPeer> peer;
  RecordingSender fake;
};

// Gives the frame as the peer would see it only when the fake accepted every piece whole. After
// short sends the pieces overlap and the result would repeat bytes.
std::vector<unsigned char> Joined(const RecordingSender& fake) {
  std::vector<unsigned char> all;
  for (const auto& piece : fake.pieces)
    all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
  return all;
}

// The pieces column lists the expected length of each call, in order.
struct PieceCase {
  const char* name;
  int32_t payload;
  std::vector<int32_t> pieces;
};

TEST(TypedClientTest, FramesGoToTheEngineInPiecesOfAtMostOneMebibyte) {
  // The cases sit around the limit: a payload of kPiece - 12 makes a frame of exactly kPiece, and
  // one more byte leaves a second piece of length 1. A full payload leaves 12 bytes over.
  const PieceCase cases[] = {
      {"empty payload", 0, {12}},
      {"frame of exactly one piece", kPiece - 12, {kPiece}},
      {"one byte more", kPiece - 11, {kPiece, 1}},
      {"largest payload", kPiece, {kPiece, 12}},
  };
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  connected.UseFake();
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, so pieces from the case before would otherwise be counted
    // in this one.
    connected.fake.pieces.clear();
    const std::vector<unsigned char> payload =
        PatternBytes(static_cast<std::size_t>(c.payload), static_cast<uint32_t>(c.payload));
    ASSERT_EQ(S_OK, connected.client.SendTyped(1, payload.data(), c.payload));
    EXPECT_EQ(c.pieces, connected.fake.Lengths());
    EXPECT_TRUE(TypedFrame(1, payload) == Joined(connected.fake)) << "pieces differ from the frame";
    for (const auto& piece : connected.fake.pieces) {
      EXPECT_EQ(connected.client.core().connection(), piece.id);
    }
  }
}

TEST(TypedClientTest, ShortSendIsContinuedFromTheFirstUnsentByte) {
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  connected.UseFake();
  // Each call takes at most 300,001 bytes, so pieces straddle the 1 MiB boundaries.
  connected.fake.answer = [](int, int32_t length) { return std::min(length, 300001); };
  const std::vector<unsigned char> payload = PatternBytes(kPiece, 9);
  ASSERT_EQ(S_OK, connected.client.SendTyped(0, payload.data(), kPiece));
  const std::vector<unsigned char> frame = TypedFrame(0, payload);
  // Tracks where the next piece should start. The frame has 1,048,588 bytes, so the offsets run 0,
  // 300,001, 600,002 and 900,003, and the last call offers the remaining 148,585.
  int64_t offset = 0;
  const int64_t total = kPiece + 12;
  for (const auto& piece : connected.fake.pieces) {
    // Each call is offered everything still unsent up to the piece limit, not just the rest of the
    // piece that was cut short.
    EXPECT_EQ(std::min<int64_t>(total - offset, kPiece), static_cast<int64_t>(piece.bytes.size()));
    EXPECT_TRUE(std::equal(piece.bytes.begin(), piece.bytes.end(), frame.begin() + offset))
        << "a call must start where the last one stopped";
    // Past the header a piece points into the caller's payload: nothing is copied.
    ASSERT_FALSE(piece.spans.empty());
    if (offset >= typed_frame::kHeaderSize) {
      // Once the header has gone out, the first span must start at the exact payload byte reached,
      // which is the offset less the header size.
      EXPECT_EQ(payload.data() + (offset - typed_frame::kHeaderSize), piece.spans[0].data);
    }
    offset += std::min<int64_t>(static_cast<int64_t>(piece.bytes.size()), 300001);
  }
  EXPECT_EQ(total, offset);
  EXPECT_EQ(4u, connected.fake.pieces.size());
}

TEST(TypedClientTest, BadSendArgumentsFailAndSendNothing) {
  struct BadCase {
    const char* name;
    int32_t length;
    bool nullData;
  };
  // The first six lengths are outside 0 to kPiece, and the last case pairs a valid length with a
  // null pointer. INT32_MAX is more than the buffer holds, so the length has to be refused before
  // any payload byte is read.
  const BadCase cases[] = {
      {"negative length", -1, false},
      {"most negative length", INT32_MIN, false},
      {"one byte above a block", kPiece + 1, false},
      {"as large as a plain frame allows", ClientCore::kMaxFrameSize - 12, false},
      {"larger than any frame", ClientCore::kMaxFrameSize, false},
      {"largest length", INT32_MAX, false},
      {"null data with a length", 5, true},
  };
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  connected.UseFake();
  const std::vector<unsigned char> data(ClientCore::kMaxFrameSize, 0x41);
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(E_FAIL, connected.client.SendTyped(0, c.nullData ? nullptr : data.data(), c.length));
    EXPECT_TRUE(connected.fake.pieces.empty());
  }
  EXPECT_EQ(S_OK, connected.client.SendTyped(0, nullptr, 0)) << "null data is fine when empty";
  // The refused calls recorded nothing, so the record now holds this one frame alone: header and
  // terminator with no payload between them.
  EXPECT_EQ(Hex("00 05 00 00 00 0A 00 00 00 00 00 24"), Joined(connected.fake));
}

TEST(TypedClientTest, FailureMidFrameClosesTheConnection) {
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  connected.UseFake();
  connected.fake.answer = [](int call, int32_t length) { return call == 0 ? length : -1; };
  const std::vector<unsigned char> payload = PatternBytes(kPiece, 3);
  EXPECT_EQ(E_FAIL, connected.client.SendTyped(1, payload.data(), kPiece));
  EXPECT_EQ(2u, connected.fake.pieces.size()) << "nothing is tried after the failed piece";
  EXPECT_EQ(-1, connected.ProbeConnection()) << "the engine still has the torn connection";
  connected.link.UseSender(nullptr);
  EXPECT_EQ(E_FAIL, connected.client.SendTyped(1, "x", 1));
  EXPECT_TRUE(connected.peer->ReceiveUntilQuiet(500).empty()) << "bytes after a torn frame";

  // A new connection carries frames again.
  ASSERT_EQ(S_OK, connected.client.Connect());
  RawPeer second(connected.listener.AcceptWithin(5000));
  ASSERT_TRUE(second.connected());
  ASSERT_EQ(S_OK, connected.client.SendTyped(1, "x", 1));
  EXPECT_EQ(TypedFrame(1, {'x'}), second.Receive(13, 5000));
}

TEST(TypedClientTest, FailureOnTheFirstPieceClosesTheConnectionToo) {
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  connected.UseFake();
  // A result of 0 is treated as a failure just like -1. The connection is closed even though no
  // byte of the frame was accepted.
  connected.fake.answer = [](int, int32_t) { return 0; };
  EXPECT_EQ(E_FAIL, connected.client.SendTyped(0, "abc", 3));
  EXPECT_EQ(-1, connected.ProbeConnection());
}

TEST(TypedClientTest, OperationsBeforeOpen) {
  CKvQVPIPEClient client;
  EXPECT_EQ(S_OK, client.Reserved());
  EXPECT_EQ(E_FAIL, client.Connect());
  EXPECT_EQ(E_FAIL, client.SendTyped(0, "abc", 3));
  // Null data with length 0 passes SendTyped's own checks, so this failure comes from the core
  // having no engine yet.
  EXPECT_EQ(E_FAIL, client.SendTyped(0, nullptr, 0));
  EXPECT_EQ(S_OK, client.Disconnect()) << "no connection yet: nothing to close";
  EXPECT_EQ(E_FAIL, client.Open(nullptr, 80));
  EXPECT_EQ(E_FAIL, client.Connect()) << "a refused Open leaves no engine behind";
}

TEST(TypedClientTest, OpenedButNotConnectedSendsNothingAndSucceeds) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  CKvQVPIPEClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
  // Success here does not mean delivery: until a connection exists the frame is dropped, not
  // queued, as the end of this test confirms.
  EXPECT_EQ(S_OK, client.SendTyped(1, "abc", 3));
  EXPECT_EQ(S_OK, client.Disconnect());
  EXPECT_EQ(S_OK, client.Reserved());
  // A refused Connect keeps the client unconnected: sends still succeed silently.
  CKvQVPIPEClient refused;
  testing_support::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  ASSERT_EQ(S_OK, refused.Open(kLoopback, refusing.port()));
  EXPECT_EQ(E_FAIL, refused.Connect());
  EXPECT_EQ(S_OK, refused.SendTyped(0, "abc", 3));
  EXPECT_EQ(S_OK, refused.Disconnect());
  // Only now does the first client connect; the earlier frame never reaches the wire.
  ASSERT_EQ(S_OK, client.Connect());
  RawPeer peer(listener.AcceptWithin(5000));
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(S_OK, client.SendTyped(0, "z", 1));
  // The first 13 bytes must be the "z" frame. Had the earlier "abc" frame been kept for later, it
  // would arrive ahead of it.
  EXPECT_EQ(TypedFrame(0, {'z'}), peer.Receive(13, 5000));
  EXPECT_TRUE(peer.ReceiveUntilQuiet(300).empty());
}

TEST(TypedClientTest, DisconnectEndsSending) {
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  ASSERT_EQ(S_OK, connected.client.SendTyped(0, "abc", 3));
  EXPECT_EQ(TypedFrame(0, {'a', 'b', 'c'}), connected.peer->Receive(15, 5000));
  EXPECT_EQ(S_OK, connected.client.Disconnect());
  // This differs from a client that never connected, where a send succeeds silently: after a
  // Disconnect the client still counts as having had a connection, so sending fails until the next
  // Connect.
  EXPECT_EQ(E_FAIL, connected.client.SendTyped(0, "abc", 3));
  EXPECT_EQ(E_FAIL, connected.client.Disconnect()) << "the engine no longer knows the id";
  EXPECT_TRUE(connected.peer->ReceiveUntilQuiet(2000).empty()) << "the peer sees the close";
  ASSERT_EQ(S_OK, connected.client.Connect());
  RawPeer again(connected.listener.AcceptWithin(5000));
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(S_OK, connected.client.SendTyped(1, "", 0));
  EXPECT_EQ(Hex("00 05 00 00 00 0A 01 00 00 00 00 24"), again.Receive(12, 5000));
}

TEST(TypedClientTest, ServerCloseEndsSending) {
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  connected.peer->Close();
  // The engine learns of the peer's close on its own time, so the test polls until the id is gone.
  // Sending sooner could still succeed.
  ASSERT_TRUE(WaitUntil([&] { return connected.ProbeConnection() == -1; }))
      << "the engine did not notice the close";
  EXPECT_EQ(E_FAIL, connected.client.SendTyped(0, "abc", 3));
  EXPECT_EQ(E_FAIL, connected.client.Disconnect());
  ASSERT_EQ(S_OK, connected.client.Connect());
  RawPeer again(connected.listener.AcceptWithin(5000));
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(S_OK, connected.client.SendTyped(0, "abc", 3));
  EXPECT_EQ(TypedFrame(0, {'a', 'b', 'c'}), again.Receive(15, 5000));
}

TEST(TypedClientTest, SecondOpenSucceedsAndRedirectsTheNextConnect) {
  LoopbackListener first;
  LoopbackListener second;
  ASSERT_TRUE(first.ok() && second.ok());
  CKvQVPIPEClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, first.port()));
  // The second Open replaces the target only. It takes effect at the next Connect, which must go
  // to the second port.
  EXPECT_EQ(S_OK, client.Open(kLoopback, second.port())) << "the redirect is what it did";
  ASSERT_EQ(S_OK, client.Connect());
  RawPeer peer(second.AcceptWithin(5000));
  ASSERT_TRUE(peer.connected()) << "Connect did not go to the second port";
  // Also proves that the first listener got no stray connection, which reaching the second port
  // alone would not show.
  EXPECT_EQ(platform::kInvalidSocket, first.AcceptWithin(200));
  ASSERT_EQ(S_OK, client.SendTyped(1, "abc", 3));
  EXPECT_EQ(TypedFrame(1, {'a', 'b', 'c'}), peer.Receive(15, 5000));
}

// Against a peer that accepted and never reads, SendTyped fails once the buffers on the way are
// full and the engine's time-out has passed, and a Disconnect from another thread returns.
TEST(TypedClientTest, SendToAPeerThatStopsReadingFailsAndDisconnectReturns) {
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  connected.link.SetTimeoutMs(2000);
  const ConnectionId id = connected.client.core().connection();
  const std::vector<unsigned char> payload = PatternBytes(kPiece, 4);
  std::atomic<bool> senderDone{false};
  std::atomic<int> frames{0};
  KvResult last = S_OK;
  std::thread sender([&] {
    // Far more than a loopback connection buffers; a failing engine ends it much sooner.
    for (int i = 0; i < 100 && last == S_OK; ++i) {
      last = connected.client.SendTyped(0, payload.data(), kPiece);
      if (last == S_OK) ++frames;
    }
    senderDone = true;
  });
  // Once frames stop going out the sender sits in the engine: disconnect from here then.
  for (int seen = -1, waited = 0; !senderDone && frames != seen && waited < 60000; waited += 500) {
    seen = frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::atomic<bool> disconnected{false};
  std::thread disconnecter([&] {
    connected.client.Disconnect();  // S_OK or E_FAIL, whichever closed the connection first
    disconnected = true;
  });
  // A broken bound would leave both threads blocked: resetting the peer frees them.
  const bool ended = WaitUntil([&] { return senderDone && disconnected; }, 90000);
  if (!ended) connected.peer->Reset();
  sender.join();
  disconnecter.join();
  ASSERT_TRUE(ended) << "SendTyped or Disconnect stayed blocked on a peer that does not read";
  EXPECT_EQ(E_FAIL, last);
  EXPECT_LT(frames.load(), 100);
  EXPECT_EQ(-1, connected.link.engine()->Send(id, nullptr, 0, 0))
      << "the torn connection is still open";
}

// The socket of a connected client's connection, for a look at its options.
platform::SocketHandle OutgoingSocket(ConnectedClient& connected) {
  COstMessenger* engine = connected.link.engine();
  const std::optional<OutgoingConnection> record =
      MessengerTestPeer(engine).outgoing(connected.client.core().connection());
  return record.has_value() ? record->socket : platform::kInvalidSocket;
}

// A connected client and its connection's socket, on a system that says what the socket's send
// queue holds; skipped elsewhere.
class TypedClientSendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(connected.ok());
    socket = OutgoingSocket(connected);
    ASSERT_NE(platform::kInvalidSocket, socket);
    int queued = 0;
    if (!platform::GetSendQueueBytes(socket, &queued)) {
      GTEST_SKIP() << "this system does not say what a send queue holds";
    }
  }

  ConnectedClient connected;
  platform::SocketHandle socket = platform::kInvalidSocket;
};

// The typed frames of payloads PatternBytes(size, i) for i from 0 up to `count`, back to back.
std::vector<unsigned char> PatternFrames(int count, int32_t size) {
  std::vector<unsigned char> frames;
  for (int i = 0; i < count; ++i) {
    const std::vector<unsigned char> frame = TypedFrame(0, PatternBytes(size, i));
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  return frames;
}

// While the peer reads nothing the client's send queue backs up and Nagle's algorithm lets the
// frames share segments; once the peer has read everything, frames go out at once again. Every
// frame keeps its own result and arrives whole and in order.
TEST_F(TypedClientSendQueueTest, FramesShareSegmentsOnlyWhileTheSendQueueBacksUp) {
  auto noDelay = [&] {
    bool on = false;
    return platform::GetNoDelay(socket, &on) && on;
  };
  ASSERT_TRUE(noDelay()) << "a fresh connection holds small frames back";

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::atomic<int> failed{0};
  std::thread sender([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      const std::vector<unsigned char> payload = PatternBytes(1000, i);
      if (connected.client.SendTyped(0, payload.data(), 1000) == S_OK) {
        ++sent;
      } else {
        ++failed;
      }
    }
    done = true;
  });
  const bool shared = WaitUntil([&] { return !noDelay() || failed > 0; }, 20000);
  stop = true;
  // The peer's reads free a sender that waits for room; what it sent last comes after it ends.
  std::vector<unsigned char> received;
  for (bool last = false; !last;) {
    last = done;
    const std::vector<unsigned char> more = connected.peer->ReceiveUntilQuiet(200);
    received.insert(received.end(), more.begin(), more.end());
  }
  sender.join();
  EXPECT_TRUE(shared) << "TCP_NODELAY stayed on while the send queue backed up";
  EXPECT_EQ(0, failed.load());
  const std::vector<unsigned char> expected = PatternFrames(sent, 1000);
  ASSERT_EQ(expected.size(), received.size());
  EXPECT_TRUE(expected == received) << "a frame arrived damaged or out of order";

  // Drained: each small frame is read before the next, and within the engine's look interval
  // the connection sends small writes at once again.
  const std::vector<unsigned char> small = PatternBytes(16, 7);
  const std::vector<unsigned char> smallFrame = TypedFrame(0, small);
  for (int i = 0; i <= COstMessenger::kShareLookWrites; ++i) {
    ASSERT_EQ(S_OK, connected.client.SendTyped(0, small.data(), 16));
    ASSERT_EQ(smallFrame, connected.peer->Receive(smallFrame.size(), 10000)) << "frame " << i;
  }
  EXPECT_TRUE(noDelay()) << "Nagle's algorithm stayed on after the queue drained";
}

// Large frames fill segments of their own: however far the queue backs up, Nagle's algorithm
// stays off for them, since it would only hold back each frame's tail.
TEST_F(TypedClientSendQueueTest, LargeFramesKeepTcpNoDelayWhileTheQueueBacksUp) {
  constexpr int32_t kSize = 64 * 1024;
  constexpr int kFrames = 200;
  std::atomic<int> failed{0};
  std::atomic<int> backedUp{0};  // sends after which the queue held kShareFromBytes or more
  std::atomic<bool> sharedOnce{false};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<unsigned char> payload = PatternBytes(kSize, i);
      if (connected.client.SendTyped(0, payload.data(), kSize) != S_OK) ++failed;
      int now = 0;
      if (platform::GetSendQueueBytes(socket, &now) && now >= COstMessenger::kShareFromBytes) {
        ++backedUp;
      }
      bool on = false;
      if (platform::GetNoDelay(socket, &on) && !on) sharedOnce = true;
    }
    done = true;
  });
  // A slow reader: the sender keeps finding the queue backed up.
  std::vector<unsigned char> received;
  for (bool last = false; !last;) {
    last = done;
    const std::vector<unsigned char> more = connected.peer->Receive(256 * 1024, 200);
    received.insert(received.end(), more.begin(), more.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sender.join();
  const std::vector<unsigned char> rest = connected.peer->ReceiveUntilQuiet(200);
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(0, failed.load());
  ASSERT_GT(backedUp.load(), 2 * COstMessenger::kShareLookWrites) << "the queue never backed up";
  EXPECT_FALSE(sharedOnce.load()) << "Nagle's algorithm went on for frames of " << kSize
                                  << " bytes";
  EXPECT_TRUE(PatternFrames(kFrames, kSize) == received)
      << "a frame arrived damaged or out of order";
}

// Each Connect closes the connection before it, so 200 of them leave one open.
TEST(TypedClientTest, ConnectClosesThePreviousConnection) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  testing_support::TestClientLink link;
  CKvQVPIPEClient client(link);
  ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
  std::unique_ptr<RawPeer> previous;
  ConnectionId previousId = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(S_OK, client.Connect());
    auto peer = std::make_unique<RawPeer>(listener.AcceptWithin(10000));
    ASSERT_TRUE(peer->connected());
    if (previous != nullptr) {
      EXPECT_EQ(-1, link.engine()->Send(previousId, nullptr, 0, 0));
      platform::PollEntry entry{previous->socket(), platform::kReadable, 0};
      ASSERT_EQ(1, platform::WaitForReadiness(&entry, 1, 10000)) << "the old peer saw no close";
      unsigned char byte = 0;
      EXPECT_EQ(0, platform::Receive(previous->socket(), &byte, 1));
    }
    previous = std::move(peer);
    previousId = client.core().connection();
  }
  ASSERT_EQ(S_OK, client.SendTyped(1, "x", 1));
  EXPECT_EQ(TypedFrame(1, {'x'}), previous->Receive(13, 5000));
}

// Two threads send frames of different type, size and fill through one client. Both payloads stay
// below the piece limit, so each frame can go out as a single piece.
TEST(TypedClientTest, ConcurrentSendersNeverInterleaveFrames) {
  ConnectedClient connected;
  ASSERT_TRUE(connected.ok());
  constexpr int kPerThread = 40;
  const std::vector<unsigned char> a(200000, 'a');
  const std::vector<unsigned char> b(150000, 'b');
  auto send = [&](uint8_t type, const std::vector<unsigned char>& payload) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(S_OK, connected.client.SendTyped(type, payload.data(),
                                                 static_cast<int32_t>(payload.size())));
    }
  };
  std::thread first(send, 0, std::cref(a));
  std::thread second(send, 1, std::cref(b));
  // 40 frames each of 200,012 and 150,012 bytes come to 14,000,960 bytes.
  const std::size_t total = kPerThread * (TypedFrame(0, a).size() + TypedFrame(1, b).size());
  // Reads while the senders are still running. Joining them first could leave them stuck on full
  // socket buffers with nobody reading.
  const std::vector<unsigned char> wire = connected.peer->Receive(total, 30000);
  first.join();
  second.join();
  ASSERT_EQ(total, wire.size());
  const std::vector<unsigned char> frameA = TypedFrame(0, a);
  const std::vector<unsigned char> frameB = TypedFrame(1, b);
  std::size_t at = 0;
  int countA = 0;
  int countB = 0;
  // Walks the stream frame by frame, using the type byte to choose which frame must follow. Any
  // mixing shows up as a mismatch, and since each step moves by a whole frame, one torn frame
  // stops the walk at its offset.
  while (at < wire.size()) {
    const bool isA = wire[at + typed_frame::kTypeOffset] == 0;
    const std::vector<unsigned char>& frame = isA ? frameA : frameB;
    ASSERT_LE(at + frame.size(), wire.size());
    ASSERT_TRUE(std::equal(frame.begin(), frame.end(), wire.begin() + static_cast<long>(at)))
        << "frame at offset " << at << " is torn";
    at += frame.size();
    (isA ? countA : countB)++;
  }
  // Order between the threads is left open. Only the number of whole frames from each is fixed.
  EXPECT_EQ(kPerThread, countA);
  EXPECT_EQ(kPerThread, countB);
}

}  // namespace
}  // namespace kvlink
