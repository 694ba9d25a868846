// The plain server receives the rest of a spanning frame straight into its reassembly buffer,
// which it makes only when a frame spans deliveries: frames cut at every boundary reach
// OnMessage byte for byte, a malformed frame drops what is held, and a buffer that cannot grow
// ends the connection, not the server.
// Behind a large frame the engine's buffer takes only the next header, so that the next frame
// goes straight into the reassembly buffer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "common/server_core.h"
#include "plain/plain_frame.h"
#include "plain/socket_server.h"
#include "testing/loopback.h"
#include "testing/message_recorder.h"
#include "testing/messenger_peer.h"
#include "testing/scatter_delivery.h"
#include "testing/server_peers.h"
#include "testing/wire.h"

namespace kvlink {
namespace {

using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::RecordingHandler;
using testing_support::ScatterDelivery;
using testing_support::StartOnTestPort;
using testing_support::WaitUntil;
using wire::PlainFrame;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kHeader = plain_frame::kHeaderSize;
constexpr int32_t kLarge = ServerIntake::kLargePayload;

// Frames follow one another with nothing between them, so a receiver finds each boundary only from
// the framing. An empty payload still adds a frame.
Bytes StreamOf(const std::vector<Bytes>& payloads) {
  Bytes stream;
  for (const Bytes& payload : payloads) {
    const Bytes frame = PlainFrame(payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// Whether the buffer may grow: fails every allocation while false.
std::atomic<bool> mayAllocate{true};

// Reports failure as a null pointer, never by throwing. The flag is read on every call, so a test
// can turn allocation off and on while a server that was given this function exists.
unsigned char* GatedAllocate(std::size_t size) {
  if (!mayAllocate) return nullptr;
  return new (std::nothrow) unsigned char[size];
}

// Drives the server without a socket: SetUp raises the connected event itself, and the tests push
// bytes in through engine. Results are read from handler for whole messages and from peer for the
// state of the reassembly buffer.
class DirectPlainIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global, so it is set before Start in case an earlier test left it false.
    mayAllocate = true;
    ASSERT_EQ(S_OK, server.Start(nullptr, 0, &handler));
    ASSERT_EQ(0, peer.bufferCapacity()) << "the buffer was made before a frame needed it";
    ConnectInfo info{};
    // HandleEngineEvent is called without an object, so the context carries the server it is to
    // act on.
    info.context = &server;
    ASSERT_EQ(1, CKvSocketServer::HandleEngineEvent(0, EventConnected, &info));
  }
  void TearDown() override {
    server.Stop();
    mayAllocate = true;
  }
  // Compares everything recorded since the last handler.Clear(), so a test that loops must clear
  // between rounds. A failed ASSERT here leaves only this helper; callers that go on afterwards
  // wrap the call in ASSERT_NO_FATAL_FAILURE. The size check comes first because it keeps got[i]
  // in range.
  void ExpectDelivered(const std::vector<Bytes>& payloads) {
    const std::vector<Bytes> got = handler.messages();
    ASSERT_EQ(payloads.size(), got.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
      ASSERT_EQ(payloads[i], got[i]) << "frame " << i;
    EXPECT_EQ(0, peer.heldBytes());
  }

  // Declaration order matters: server is built after handler and destroyed before it, while peer
  // and engine, which refer to server, come after it.
  RecordingHandler handler;
  CKvSocketServer server{&GatedAllocate};
  SocketServerTestPeer peer{server};
  ScatterDelivery<CKvSocketServer> engine{&server, 0};
};

TEST_F(DirectPlainIntake, EveryCutIntoTwoOrThreePiecesHandsOverEveryFrameByteForByte) {
  const std::vector<Bytes> payloads = {
      PatternBytes(40, 1), PatternBytes(1, 2), {}, PatternBytes(23, 3), PatternBytes(3, 4)};
  const Bytes stream = StreamOf(payloads);
  int64_t cutsTried = 0;
  for (std::size_t first = 1; first < stream.size(); ++first) {
    // When second equals first or the stream's length, one piece is empty, which covers the cuts
    // into two pieces.
    for (std::size_t second = first; second <= stream.size(); ++second) {
      ASSERT_EQ(1, engine.DeliverCut(stream, {first, second}))
          << "cuts at " << first << " and " << second;
      ASSERT_NO_FATAL_FAILURE(ExpectDelivered(payloads))
          << "cuts at " << first << " and " << second;
      handler.Clear();
      ++cutsTried;
    }
  }
  // A stream of n bytes gives n(n+1)/2 - 1 cuts. The 67 payload bytes alone would give 2277, so
  // passing 1000 shows that the loops really ran.
  EXPECT_GT(cutsTried, 1000);
  // Correct messages alone would not show which path the bytes took; this count fails if spanning
  // frames stop being received directly.
  EXPECT_GT(engine.directReceives(), cutsTried / 4);
}

TEST_F(DirectPlainIntake, TheLargestFrameInPiecesGoesStraightIntoABufferGrownToIt) {
  // Leaves room for the framing, so that the whole frame comes to exactly kBufferSize.
  const Bytes largest = PatternBytes(CKvSocketServer::kBufferSize - plain_frame::kOverhead, 5);
  const std::vector<Bytes> payloads = {PatternBytes(10, 6), largest, PatternBytes(100000, 7),
                                       PatternBytes(2, 8)};
  const Bytes stream = StreamOf(payloads);
  // The first size is too short to bring a whole header in one piece, and the last keeps the cuts
  // off round offsets.
  const std::size_t pieces[] = {kHeader - 1, 65536, 1048576, 1048576 + 1};
  for (std::size_t piece : pieces) {
    SCOPED_TRACE(piece);
    // The counter runs on across the passes, so each pass is judged by its own increase.
    const int64_t before = engine.directBytes();
    ASSERT_EQ(1, engine.DeliverInPieces(stream, piece));
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(payloads));
    // One piece is allowed for, since payload that arrives together with the header may come
    // through the engine's buffer. With pieces of 65536 bytes, all but 65536 of the largest
    // payload must be direct.
    EXPECT_GE(engine.directBytes() - before, static_cast<int64_t>(largest.size() - piece));
    handler.Clear();
  }
  EXPECT_EQ(CKvSocketServer::kBufferSize, peer.bufferCapacity());
}

TEST_F(DirectPlainIntake, AWrongTerminatorAtTheEndOfADirectFrameDropsIt) {
  Bytes bad = PlainFrame(PatternBytes(5000, 1), '#');
  const Bytes good = PlainFrame(PatternBytes(300, 2));
  // The terminator is the last thing checked, so the failure comes only after the pieces before it
  // were taken and held.
  EXPECT_EQ(-1, engine.DeliverInPieces(bad, 1000));
  EXPECT_GT(engine.directReceives(), 0);
  EXPECT_EQ(0u, handler.count());
  EXPECT_EQ(0, peer.heldBytes());
  // The same connection state is used again: a leftover byte of the bad frame would shift this
  // frame's header and spoil it.
  ASSERT_EQ(1, engine.DeliverInPieces(good, 100));
  ExpectDelivered({PatternBytes(300, 2)});
}

TEST_F(DirectPlainIntake, FramesBehindAWrongTerminatorInTheSameReceiveGoWithIt) {
  // As when the whole receive is read from the engine's buffer: the failed delivery's bytes
  // after the bad frame are not read as a new stream.
  const Bytes bad = PlainFrame(PatternBytes(5000, 1), '#');
  const Bytes good = PlainFrame(PatternBytes(300, 2));
  // Holds the last 100 bytes of the bad frame with a good frame right behind them, so one delivery
  // both completes the bad frame and carries more.
  Bytes tail(bad.end() - 100, bad.end());
  tail.insert(tail.end(), good.begin(), good.end());
  EXPECT_EQ(1, engine.Deliver(bad.data(), static_cast<int32_t>(bad.size() - 100)));
  const int64_t before = engine.directReceives();
  EXPECT_EQ(-1, engine.Deliver(tail.data(), static_cast<int32_t>(tail.size())));
  // Exactly one direct receive is made: the one that finishes the bad frame. The good frame behind
  // it must not start another.
  EXPECT_EQ(before + 1, engine.directReceives());
  EXPECT_EQ(0u, handler.count());
  EXPECT_EQ(0, peer.heldBytes());
  // The good frame is sent again and must be recorded once, which also shows that its first copy
  // was dropped.
  ASSERT_EQ(1, engine.Deliver(good.data(), static_cast<int32_t>(good.size())));
  ExpectDelivered({PatternBytes(300, 2)});
}

TEST_F(DirectPlainIntake, ABufferThatCannotGrowDropsWhatIsHeldAndLaterFramesStillCome) {
  mayAllocate = false;
  const Bytes spanning = PlainFrame(PatternBytes(5000, 1));
  // Whole frames need no buffer; a spanning one cannot be held.
  const Bytes whole = PlainFrame(PatternBytes(20, 2));
  ASSERT_EQ(1, engine.Deliver(whole.data(), static_cast<int32_t>(whole.size())));
  // The first 1000 bytes announce a payload of 5000, so they would have to be held, and the
  // refused allocation fails the delivery.
  EXPECT_EQ(-1, engine.Deliver(spanning.data(), 1000));
  EXPECT_EQ(0, peer.heldBytes());
  EXPECT_EQ(0, peer.bufferCapacity());
  ExpectDelivered({PatternBytes(20, 2)});
}

// Over the engine: an idle server holds no buffer, a frame that spans is received straight
// into it, and one it cannot grow the buffer for closes that peer's connection while the next
// peer is served.
TEST(DirectPlainIntakeOverTcp, SpanningFramesComeDirectAndAFailedGrowthClosesOnlyThatPeer) {
  testing_support::NetworkScope network;
  RecordingHandler handler;
  mayAllocate = true;
  CKvSocketServer server(&GatedAllocate);
  SocketServerTestPeer peer(server);
  // A failed Start is followed by Stop, so the same server can be started again on another port.
  const uint16_t port = StartOnTestPort([&](uint16_t free) {
    if (server.Start(nullptr, free, &handler) == S_OK) return true;
    server.Stop();
    return false;
  });
  ASSERT_NE(0, port);
  // Counting begins before a peer connects, so that no direct receive is missed.
  MessengerTestPeer::CountDirectReceives(peer.engine());
  EXPECT_EQ(0, peer.bufferCapacity());
  const std::vector<Bytes> payloads = {PatternBytes(3000000, 1), PatternBytes(12, 2),
                                       PatternBytes(CKvSocketServer::kBufferSize - 7, 3)};
  {
    RawPeer sender;
    ASSERT_TRUE(sender.Connect(port));
    ASSERT_TRUE(sender.SendAll(StreamOf(payloads)));
    ASSERT_TRUE(handler.WaitForCount(3));
  }
  EXPECT_EQ(payloads, handler.messages());
  EXPECT_GT(MessengerTestPeer::DirectReceives(peer.engine()), 0);
  // The sender's scope has ended, which closes its connection. Waiting for the count to reach zero
  // keeps that peer out of the second half.
  ASSERT_TRUE(WaitUntil([&] { return peer.acceptedCount() == 0; }, RecordingHandler::kPatienceMs));
  handler.Clear();

  // A fresh server grows from nothing; this one keeps its buffer, so it is stopped first.
  server.Stop();
  mayAllocate = false;
  const uint16_t second = StartOnTestPort([&](uint16_t free) {
    if (server.Start(nullptr, free, &handler) == S_OK) return true;
    server.Stop();
    return false;
  });
  ASSERT_NE(0, second);
  MessengerTestPeer::CountDirectReceives(peer.engine());
  const Bytes frame = PlainFrame(PatternBytes(200000, 4));
  RawPeer starved;
  ASSERT_TRUE(starved.Connect(second));
  // Without this wait, the next check for zero connections could pass before the peer was even
  // accepted.
  ASSERT_TRUE(WaitUntil([&] { return peer.acceptedCount() == 1; }, RecordingHandler::kPatienceMs));
  ASSERT_TRUE(starved.SendAll(frame.data(), 1000));
  ASSERT_TRUE(WaitUntil([&] { return peer.acceptedCount() == 0; }, RecordingHandler::kPatienceMs))
      << "the peer whose frame the server cannot hold stays connected";
  EXPECT_EQ(0, peer.bufferCapacity());

  // The server keeps running on the same port, so the next peer shows that the failed growth
  // harmed only one connection.
  mayAllocate = true;
  RawPeer next;
  ASSERT_TRUE(next.Connect(second));
  ASSERT_TRUE(next.SendAll(frame.data(), 1000));
  // Once the first 1000 bytes are held, the frame is known to span, so what follows must raise the
  // direct count.
  ASSERT_TRUE(WaitUntil([&] { return peer.heldBytes() == 1000; }, RecordingHandler::kPatienceMs));
  const int64_t before = MessengerTestPeer::DirectReceives(peer.engine());
  ASSERT_TRUE(next.SendAll(frame.data() + 1000, frame.size() - 1000));
  ASSERT_TRUE(handler.WaitForCount(1));
  EXPECT_EQ(PatternBytes(200000, 4), handler.messages()[0]);
  EXPECT_GT(MessengerTestPeer::DirectReceives(peer.engine()), before);
  server.Stop();
}

TEST_F(DirectPlainIntake, AStreamOfLargeFramesPassesOnlyTheFirstFrameThroughTheBuffer) {
  const std::vector<Bytes> payloads = {PatternBytes(3000000, 1), PatternBytes(kLarge, 2),
                                       PatternBytes(1048576, 3), PatternBytes(8294393, 4)};
  const Bytes stream = StreamOf(payloads);
  ASSERT_EQ(1, engine.Deliver(stream.data(), static_cast<int32_t>(stream.size())));
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(payloads));
  int64_t later = 0;
  // Starts at the second frame: on a fresh stream nothing limits the engine's buffer yet, so the
  // first may pass through it.
  for (std::size_t i = 1; i < payloads.size(); ++i)
    later += static_cast<int64_t>(payloads[i].size());
  EXPECT_GE(engine.directBytes(), later) << "a later frame was copied from the engine's buffer";
  // Four frames may take at most seven receives, so a change that splits large frames into many
  // small reads fails here.
  EXPECT_LE(engine.receives(), static_cast<int64_t>(payloads.size()) + 3);
}

// The steps share one connection and each builds on the state the last one left, so their order
// matters. A bufferLimit of 0 means no limit. A finished frame of kLarge bytes sets the limit to
// one header, and bytes of that header already held are taken off it. The header of a smaller
// frame lifts it, and a payload of kLarge - 1 does not bring it back.
TEST_F(DirectPlainIntake, TheLimitFollowsTheFrameInHand) {
  const Bytes large = PlainFrame(PatternBytes(kLarge, 5));
  const Bytes small = PlainFrame(PatternBytes(40, 6));
  const Bytes belowLarge = PlainFrame(PatternBytes(kLarge - 1, 7));
  struct Step {
    const char* what;
    const Bytes* frame;
    std::size_t from, to;  // the frame's bytes delivered before the query
    bool target;           // the query names a destination
    int32_t bufferLimit;
  };
  const Step steps[] = {
      {"a fresh stream", nullptr, 0, 0, false, 0},
      {"a large frame's header", &large, 0, kHeader, true, kHeader},
      {"its rest", &large, kHeader, large.size(), false, kHeader},
      {"half the next header", &small, 0, kHeader / 2, false, kHeader - kHeader / 2},
      {"a small frame's header", &small, kHeader / 2, kHeader, true, 0},
      {"the small frame's rest", &small, kHeader, small.size(), false, 0},
      {"a frame one byte short of large", &belowLarge, 0, belowLarge.size(), false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A step without a frame queries the state as it stands.
    if (step.frame != nullptr) {
      ASSERT_EQ(1, engine.Deliver(step.frame->data() + step.from,
                                  static_cast<int32_t>(step.to - step.from)));
    }
    const ReceiveTarget target = engine.Query();
    EXPECT_EQ(step.target, target.destination != nullptr);
    EXPECT_EQ(step.bufferLimit, target.bufferLimit);
  }
  ASSERT_NO_FATAL_FAILURE(
      ExpectDelivered({PatternBytes(kLarge, 5), PatternBytes(40, 6), PatternBytes(kLarge - 1, 7)}));
}

}  // namespace
}  // namespace kvlink
