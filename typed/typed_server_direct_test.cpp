// The typed server receives the rest of a payload whose block it holds straight into the
// block: frames cut at every boundary reach the queues byte for byte, a stall or a malformed
// frame behaves as on the copying path, and a peer that vanishes mid-payload leaves nothing.
// Behind a large frame the engine's buffer takes only the rest of that frame outside its block
// and the next header, so that the next payload lands straight in its block too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "common/server_core.h"
#include "testing/hand_fed_typed_server.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "testing/scatter_delivery.h"
#include "testing/server_peers.h"
#include "testing/typed_server_fixture.h"
#include "testing/wire.h"
#include "typed/typed_frame.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::ScatterDelivery;
using testing_support::WaitUntil;
using wire::TypedFrame;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kHeader = typed_frame::kHeaderSize;
constexpr int32_t kTerminator = kTerminatorSize;
constexpr int32_t kLarge = ServerIntake::kLargePayload;

struct Frame {
  uint8_t type;
  Bytes payload;
};

Bytes StreamOf(const std::vector<Frame>& frames) {
  Bytes stream;
  for (const Frame& frame : frames) {
    const Bytes bytes = TypedFrame(frame.type, frame.payload);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

// Frames of both channels and one of a type nobody files, short and long, an empty one among.
std::vector<Frame> SmallFrames() {
  return {{0, PatternBytes(40, 1)}, {1, PatternBytes(1, 2)},  {0, {}},
          {2, PatternBytes(9, 3)},  {1, PatternBytes(23, 4)}, {0, PatternBytes(2, 5)}};
}

class DirectIntake : public HandFedTypedServer {
 protected:
  // Every filed frame of `frames`, in order under its channel's numbers from 0, and nothing
  // held or left over.
  void ExpectFiled(const std::vector<Frame>& frames) {
    uint32_t next[2] = {0, 0};
    std::size_t filed = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].type > 1) continue;
      const int channel = frames[i].type;
      const DataBlock* block = peer.block(channel, next[channel]);
      ASSERT_NE(nullptr, block) << "frame " << i;
      ASSERT_EQ(static_cast<int32_t>(frames[i].payload.size()), block->length) << "frame " << i;
      ASSERT_EQ(frames[i].payload, Bytes(block->data(), block->data() + block->length))
          << "frame " << i;
      ++next[channel];
      ++filed;
    }
    EXPECT_EQ(next[0], peer.nextSequence(0));
    EXPECT_EQ(next[1], peer.nextSequence(1));
    EXPECT_EQ(filed, peer.blocksInUse()) << "a block went missing or was filed twice";
    EXPECT_EQ(0, peer.heldBytes());
  }

  ScatterDelivery<CKvQVPIPEServer> engine{&server, 0};
};

TEST_F(DirectIntake, EveryCutIntoTwoOrThreePiecesFilesEveryFrameByteForByte) {
  const std::vector<Frame> frames = SmallFrames();
  const Bytes stream = StreamOf(frames);
  int64_t cutsTried = 0;
  // Every first cut, and with it every second cut behind it: headers split, payloads split at
  // every offset, several frames in one piece, pieces that end exactly at a frame's end.
  for (std::size_t first = 1; first < stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      ASSERT_EQ(1, engine.DeliverCut(stream, {first, second}))
          << "cuts at " << first << " and " << second;
      ASSERT_NO_FATAL_FAILURE(ExpectFiled(frames)) << "cuts at " << first << " and " << second;
      ASSERT_EQ(S_OK, server.Reset());
      ++cutsTried;
    }
  }
  EXPECT_GT(cutsTried, 1000);
  // A cut inside a payload whose header came before it leaves the rest of that payload to the
  // direct path.
  EXPECT_GT(engine.directReceives(), cutsTried / 4);
}

TEST_F(DirectIntake, LargePayloadsInPiecesOfEverySizeClassGoStraightIntoTheirBlocks) {
  const int32_t big = 300000;
  const std::vector<Frame> frames = {{1, PatternBytes(big, 7)},
                                     {0, PatternBytes(5, 8)},
                                     {0, PatternBytes(DataBlock::kMaxLength, 9)},
                                     {2, PatternBytes(70000, 10)},
                                     {1, PatternBytes(big - 1, 11)}};
  const Bytes stream = StreamOf(frames);
  const std::size_t pieces[] = {1,     kHeader - 1, kHeader, kHeader + 1, 4096,
                                65536, 65537,       big,     big + 12,    big + 13};
  for (std::size_t piece : pieces) {
    SCOPED_TRACE(piece);
    const int64_t before = engine.directBytes();
    ASSERT_EQ(1, engine.DeliverInPieces(stream, piece));
    ASSERT_NO_FATAL_FAILURE(ExpectFiled(frames));
    // Of every filed payload longer than a piece, all but what came with its header lands
    // straight in the block.
    int64_t wanted = 0;
    for (const Frame& frame : frames) {
      const int64_t length = static_cast<int64_t>(frame.payload.size());
      if (frame.type <= 1 && length > static_cast<int64_t>(piece)) wanted += length - piece;
    }
    EXPECT_GE(engine.directBytes() - before, wanted);
    ASSERT_EQ(S_OK, server.Reset());
  }
}

TEST_F(DirectIntake, AStallMidFrameNamesNoTargetAndLosesNothing) {
  const std::vector<Frame> frames = {{0, PatternBytes(5000, 1)}, {1, PatternBytes(3, 2)}};
  const Bytes stream = StreamOf(frames);
  blocksLeft = 0;
  // The header is whole but no block can be had: the bytes are kept, none go anywhere direct.
  ASSERT_EQ(-1, engine.Deliver(stream.data(), 100));
  ReceiveTarget target{&server, nullptr, 0, 0};
  CKvQVPIPEServer::QueryReceiveTarget(0, &target);
  EXPECT_EQ(nullptr, target.destination);
  ASSERT_EQ(-1, engine.Deliver(stream.data() + 100, 900));
  EXPECT_EQ(0, engine.directReceives());
  EXPECT_EQ(1000, peer.heldBytes());
  blocksLeft = -1;
  // The engine's retry takes the block that can now be had and runs the kept bytes into it;
  // the rest of the payload after them goes straight in.
  ASSERT_TRUE(WaitUntil([&] { return engine.Query().destination != nullptr; },
                        TypedServerFixture::kPatienceMs));
  EXPECT_EQ(1000, peer.heldBytes());
  ASSERT_EQ(1, engine.Deliver(stream.data() + 1000, 1000));
  ASSERT_EQ(1, engine.DeliverInPieces(Bytes(stream.begin() + 2000, stream.end()), 1500));
  EXPECT_GT(engine.directReceives(), 0);
  ExpectFiled(frames);
}

TEST_F(DirectIntake, AMalformedHeaderAfterADirectFrameDropsWhatIsHeld) {
  Bytes stream = StreamOf({{0, PatternBytes(3000, 1)}});
  const std::size_t good = stream.size();
  Bytes bad = TypedFrame(1, PatternBytes(500, 2));
  bad[0] = 0x77;  // wrong magic
  stream.insert(stream.end(), bad.begin(), bad.end());
  EXPECT_EQ(-1, engine.DeliverInPieces(stream, 1000));
  EXPECT_GT(engine.directReceives(), 0);
  EXPECT_EQ(1u, peer.nextSequence(0)) << "the good frame before it is filed";
  EXPECT_EQ(0u, peer.nextSequence(1));
  EXPECT_EQ(0, peer.heldBytes());
  EXPECT_EQ(1u, peer.blocksInUse());
  // The stream starts afresh at the next delivery.
  ASSERT_EQ(1, engine.DeliverInPieces(Bytes(stream.begin(), stream.begin() + good), 700));
  EXPECT_EQ(2u, peer.nextSequence(0));
}

TEST_F(DirectIntake, BytesReportedAnywhereButTheNamedTargetDropTheFrame) {
  const Bytes stream = StreamOf({{0, PatternBytes(3000, 1)}});
  struct Case {
    const char* name;
    int32_t shift;  // from the named destination
    int32_t extra;  // bytes reported beyond the target's capacity, or below 0 fewer than it
  };
  const Case cases[] = {{"elsewhere", 1, -100}, {"more than it takes", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1, engine.Deliver(stream.data(), 100));
    ReceiveTarget target{&server, nullptr, 0, 0};
    CKvQVPIPEServer::QueryReceiveTarget(0, &target);
    ASSERT_NE(nullptr, target.destination);
    ASSERT_EQ(3000 - (100 - kHeader), target.capacity);
    DataInfo info{&server, target.capacity + c.extra, target.destination + c.shift};
    EXPECT_EQ(-1, CKvQVPIPEServer::HandleEngineEvent(0, EventDataInto, &info));
    EXPECT_EQ(0, peer.heldBytes());
    EXPECT_EQ(0u, peer.blocksInUse());
  }
}

TEST_F(DirectIntake, APeerNotFollowedIsNamedNoTarget) {
  const Bytes stream = StreamOf({{0, PatternBytes(3000, 1)}});
  ASSERT_EQ(1, engine.Deliver(stream.data(), 100));
  ReceiveTarget target{&server, nullptr, 0, 0};
  CKvQVPIPEServer::QueryReceiveTarget(5, &target);
  EXPECT_EQ(nullptr, target.destination);
  EXPECT_EQ(0, target.capacity);
}

// Over the engine: large frames arrive through the direct path, and a peer reset mid-payload
// leaves neither its half frame nor its block behind for the next peer.
TEST(DirectIntakeOverTcp, LargeFramesAreReceivedIntoTheirBlocksAndAResetDropsTheHalfFrame) {
  TypedServerFixture fixture;
  ASSERT_NE(0, fixture.port());
  TypedServerTestPeer peer(fixture.server);
  MessengerTestPeer::CountDirectReceives(peer.engine());
  const std::vector<Frame> frames = {{0, PatternBytes(DataBlock::kMaxLength, 1)},
                                     {1, PatternBytes(700000, 2)},
                                     {0, PatternBytes(17, 3)},
                                     {0, PatternBytes(DataBlock::kMaxLength - 1, 4)}};
  const Bytes stream = StreamOf(frames);
  {
    RawPeer sender;
    ASSERT_TRUE(sender.Connect(fixture.port()));
    ASSERT_TRUE(sender.SendAll(stream));
    ASSERT_TRUE(fixture.WaitFiled(0, 3));
    ASSERT_TRUE(fixture.WaitFiled(1, 1));
  }
  EXPECT_EQ(frames[0].payload, fixture.ReadFrame(0, 0));
  EXPECT_EQ(frames[1].payload, fixture.ReadFrame(1, 0));
  EXPECT_EQ(frames[2].payload, fixture.ReadFrame(0, 1));
  EXPECT_EQ(frames[3].payload, fixture.ReadFrame(0, 2));
  EXPECT_GT(MessengerTestPeer::DirectReceives(peer.engine()), 0);
  ASSERT_TRUE(fixture.WaitAllPeersGone());

  const Bytes half = TypedFrame(1, PatternBytes(900000, 5));
  {
    RawPeer vanishing;
    ASSERT_TRUE(vanishing.Connect(fixture.port()));
    ASSERT_TRUE(vanishing.SendAll(half.data(), half.size() / 2));
    ASSERT_TRUE(WaitUntil([&] { return fixture.held() >= static_cast<int32_t>(half.size() / 2); },
                          TypedServerFixture::kPatienceMs));
    vanishing.Reset();
  }
  RawPeer next;
  ASSERT_TRUE(next.Connect(fixture.port()));
  const Bytes after = PatternBytes(40000, 6);
  ASSERT_TRUE(next.SendAll(TypedFrame(1, after)));
  ASSERT_TRUE(fixture.WaitFiled(1, 2));
  EXPECT_EQ(after, fixture.ReadFrame(1, 1));
  EXPECT_EQ(2u, fixture.SettledCount(1, 100)) << "the half frame was filed";
  EXPECT_EQ(0, fixture.held());
  // The four frames read and the one after: the half frame's block went back.
  EXPECT_EQ(5u, peer.blocksInUse());
}

TEST_F(DirectIntake, AStreamOfLargeFramesPassesOnlyTheFirstPayloadThroughTheBuffer) {
  const std::vector<Frame> frames = {{0, PatternBytes(DataBlock::kMaxLength, 1)},
                                     {1, PatternBytes(kLarge, 2)},
                                     {0, PatternBytes(DataBlock::kMaxLength, 3)},
                                     {0, PatternBytes(kLarge + 1000, 4)}};
  const Bytes stream = StreamOf(frames);
  // All of it waits in TCP at once, as under a fast sender: the first receive takes a whole
  // buffer, which holds most of the first payload.
  ASSERT_EQ(1, engine.Deliver(stream.data(), static_cast<int32_t>(stream.size())));
  ASSERT_NO_FATAL_FAILURE(ExpectFiled(frames));
  int64_t later = 0;
  for (std::size_t i = 1; i < frames.size(); ++i)
    later += static_cast<int64_t>(frames[i].payload.size());
  EXPECT_GE(engine.directBytes(), later) << "a later payload was copied from the buffer";
  // One receive for each frame's payload with the next header behind it, and a few more at
  // the start and the end: not one for each header and payload apart.
  EXPECT_LE(engine.receives(), static_cast<int64_t>(frames.size()) + 3);
}

TEST_F(DirectIntake, TheLimitFollowsTheFrameInHand) {
  const Bytes large = TypedFrame(0, PatternBytes(kLarge, 5));
  const Bytes small = TypedFrame(1, PatternBytes(40, 6));
  const Bytes belowLarge = TypedFrame(0, PatternBytes(kLarge - 1, 7));
  const Bytes unfiled = TypedFrame(2, PatternBytes(kLarge, 8));
  const int32_t unfiledRest = static_cast<int32_t>(unfiled.size()) - kHeader;
  struct Step {
    const char* what;
    const Bytes* frame;
    std::size_t from, to;  // the frame's bytes delivered before the query
    bool target;           // the query names a destination
    int32_t bufferLimit;
  };
  const Step steps[] = {
      {"a fresh stream", nullptr, 0, 0, false, 0},
      {"a large frame's header", &large, 0, kHeader, true, kTerminator + kHeader},
      {"its payload", &large, kHeader, large.size() - kTerminator, false, kTerminator + kHeader},
      {"its terminator", &large, large.size() - kTerminator, large.size(), false, kHeader},
      {"half the next header", &small, 0, kHeader / 2, false, kHeader - kHeader / 2},
      {"a small frame's header", &small, kHeader / 2, kHeader, true, 0},
      {"the small frame's rest", &small, kHeader, small.size(), false, 0},
      {"a frame one byte short of large", &belowLarge, 0, belowLarge.size(), false, 0},
      {"an unfiled large frame's header", &unfiled, 0, kHeader, false, unfiledRest + kHeader},
      {"the unfiled frame's rest", &unfiled, kHeader, unfiled.size(), false, kHeader},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.frame != nullptr) {
      ASSERT_EQ(1, engine.Deliver(step.frame->data() + step.from,
                                  static_cast<int32_t>(step.to - step.from)));
    }
    const ReceiveTarget target = engine.Query();
    EXPECT_EQ(step.target, target.destination != nullptr);
    EXPECT_EQ(step.bufferLimit, target.bufferLimit);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectFiled({{0, PatternBytes(kLarge, 5)},
                                       {1, PatternBytes(40, 6)},
                                       {0, PatternBytes(kLarge - 1, 7)},
                                       {2, PatternBytes(kLarge, 8)}}));
}

TEST_F(DirectIntake, ANewPeerStartsWithoutALimit) {
  const Bytes large = TypedFrame(0, PatternBytes(kLarge, 9));
  ASSERT_EQ(1, engine.Deliver(large.data(), static_cast<int32_t>(large.size())));
  ASSERT_EQ(kHeader, engine.Query().bufferLimit);
  // Half a header of the next frame, then the peer goes and another comes.
  ASSERT_EQ(1, engine.Deliver(large.data(), kHeader / 2));
  ErrorInfo closed{&server, 0};
  CKvQVPIPEServer::HandleEngineEvent(0, EventClosed, &closed);
  ASSERT_EQ(1, peer.Connected(1));
  const ReceiveTarget target = ScatterDelivery<CKvQVPIPEServer>(&server, 1).Query();
  EXPECT_EQ(0, target.bufferLimit) << "the new peer's stream was limited by the old one's";
  EXPECT_EQ(nullptr, target.destination);
}

}  // namespace
}  // namespace kvlink
