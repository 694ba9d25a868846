/*
 * Feeds byte streams to a typed server and checks which frames come out of Read, under which
 * number, and what happens to the blocks that hold them. The DirectServer tests push deliveries
 * straight into the server's callback through TypedServerTestPeer, so where a delivery is cut and
 * whether a block can be had are under the test's control. The LoopbackServer tests send the same
 * frames over real sockets, where the server handles them on its own time and the tests must wait
 * for results. Each channel numbers its filed frames from 0, so expected numbers follow from
 * counting the frames of one type sent so far. A peer must be connected before its deliveries
 * count, and Start must come before bytes can be reassembled.
 */
#include "typed/typed_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/loopback.h"
#include "testing/server_peers.h"
#include "testing/wire.h"
#include "typed/typed_client.h"
#include "typed/typed_frame.h"

namespace kvlink {

namespace {

using testing_support::Concat;
using testing_support::FreePort;
using testing_support::kLoopback;
using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::StartOnTestPort;
using testing_support::Text;
using testing_support::WaitUntil;
using wire::TypedFrame;
using Bytes = std::vector<unsigned char>;

// The longest payload one block holds. A frame may legally carry more, up to kLargestFrame in all,
// but is then consumed without being filed.
constexpr int32_t kBlock = DataBlock::kMaxLength;
// The limit for a whole frame, header and terminator included. It also bounds the bytes held while
// a block is lacking.
constexpr int32_t kLargestFrame = CKvQVPIPEServer::kLargestFrame;

// A header with chosen fields, followed by `payloadBytes` bytes of 0x5A.
Bytes RawHeader(uint16_t magic, int32_t frameLength, uint8_t type, int32_t payloadLength,
                std::size_t payloadBytes) {
  // The casts let a test put a negative length on the wire: -2 goes out as 0xFFFFFFFE. The header
  // is 2 + 4 + 1 + 4 = 11 bytes. The filler also covers the terminator's place, so a payload of 3
  // takes payloadBytes 4. Since a wrong terminator is accepted, a refusal must come from the
  // header fields.
  return Concat({wire::TypedHeader(magic, static_cast<uint32_t>(frameLength), type,
                                   static_cast<uint32_t>(payloadLength)),
                 Bytes(payloadBytes, 0x5A)});
}

// Reads a frame's payload; the destination has a guard area behind the payload.
struct ReadResult {
  // What Read returned. The other two fields tell about the frame only when this is S_OK.
  KvResult result;
  // Cut to the frame's length on success. After a failure it is the whole destination of kBlock
  // bytes, still 0xEE where nothing was written.
  Bytes payload;
  // Stays -7 when Read did not set it, a value no frame length can have, so an untouched length
  // differs from an empty frame's 0.
  int32_t length;
};

// Calls Read directly and so blocks for as long as the number is still to come. Use it on a thread
// of its own or when the frame is known to be filed; otherwise AwaitPayload bounds the wait.
ReadResult ReadFrame(IKvQVPIPEServer& server, int32_t channel, int32_t sequence) {
  Bytes destination(kBlock, 0xEE);
  int32_t length = -7;
  const KvResult result = server.Read(channel, sequence, destination.data(), &length);
  // The range is checked before resizing, so a wrong length shows up in the caller's comparison
  // instead of as a huge allocation.
  if (result == S_OK && length >= 0 && length <= kBlock) destination.resize(length);
  return ReadResult{result, destination, length};
}

// Waits (boundedly) for the frame to be filed before reading, so a lost frame fails the test
// instead of blocking it forever.
Bytes AwaitPayload(IKvQVPIPEServer& server, TypedServerTestPeer& peer, int32_t channel,
                   uint32_t sequence) {
  // A number already released by the window is not filed either, so asking for one ends here as a
  // timeout, not as an E_FAIL from Read.
  if (!WaitUntil([&] { return peer.filed(channel, sequence); })) {
    ADD_FAILURE() << "channel " << channel << " number " << sequence << " never filed";
    return Bytes();
  }
  // Read takes the number as a signed value with the same bits: 0xFFFFFFF0 is passed as -16.
  ReadResult read = ReadFrame(server, channel, static_cast<int32_t>(sequence));
  EXPECT_EQ(S_OK, read.result) << "channel " << channel << " number " << sequence;
  return read.payload;
}

// Whether blocks can be made; read wherever the server takes a block.
std::atomic<bool> refuseBlocks{false};

// Reports failure as null in both cases, by the switch or by the nothrow new, so the server meets
// a refused block as a return value and not as an exception.
void* MaybeAllocate(std::size_t bytes) {
  return refuseBlocks ? nullptr : ::operator new(bytes, std::nothrow);
}

// A started server without a listening socket, fed through its callback, whose blocks come
// through MaybeAllocate.
class DirectServer : public ::testing::Test {
 protected:
  // The switch is global and is cleared before Start. Connected(0) must follow, because the server
  // ignores data from a slot other than the last connected one, and a plain Deliver speaks for
  // slot 0.
  void SetUp() override {
    refuseBlocks = false;
    ASSERT_EQ(S_OK, server.Start(0));
    ASSERT_EQ(1, peer.Connected(0));
  }
  void TearDown() override {
    server.Stop();
    refuseBlocks = false;
  }
  // Returns the callback's own result: 1 when the bytes were taken, held or ignored, -1 when the
  // stream was malformed or a block could not be had.
  int32_t Deliver(Bytes bytes) { return peer.Deliver(0, std::move(bytes)); }
  Bytes Payload(int32_t channel, uint32_t sequence) {
    return AwaitPayload(server, peer, channel, sequence);
  }

  // Declared before peer, which is built from it; members are initialised in this order.
  CKvQVPIPEServer server{&MaybeAllocate};
  TypedServerTestPeer peer{server};
};

// The cuts fall inside the header, at its end, inside the payload and just before the terminator.
// No cut may file the frame early or lose a byte.
TEST_F(DirectServer, FrameSplitAtEveryByteIsFiledWhenItsLastByteArrives) {
  const Bytes frame = TypedFrame(1, Text("split over many deliveries"));
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    ASSERT_EQ(1, Deliver(Bytes{frame[i]}));
    ASSERT_FALSE(peer.filed(1, 0)) << "filed after byte " << i;
    // The count covers every byte of the unfinished frame, also once its header is complete and a
    // block has been taken for it.
    EXPECT_EQ(static_cast<int32_t>(i + 1), peer.heldBytes());
  }
  ASSERT_EQ(1, Deliver(Bytes{frame.back()}));
  EXPECT_EQ(0, peer.heldBytes());
  EXPECT_EQ(Text("split over many deliveries"), Payload(1, 0));
}

// Frame i goes to channel i % 2 and becomes number i / 2 there: frame 7 is number 3 of channel 1.
// Frame 0 has an empty payload. The tail follows 15 frames on channel 0, so it becomes number 15.
TEST_F(DirectServer, ManyFramesInOneDeliveryAreFiledInOrderAndAPartialOneHeld) {
  Bytes stream;
  for (int i = 0; i < 30; ++i) {
    const Bytes frame = TypedFrame(static_cast<uint8_t>(i % 2), PatternBytes(i * 37, i));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const Bytes tail = TypedFrame(0, Text("tail"));
  // Seven bytes do not complete the 11-byte header, so the server cannot yet know the tail's
  // length and must keep them as they are.
  stream.insert(stream.end(), tail.begin(), tail.begin() + 7);
  ASSERT_EQ(1, Deliver(stream));
  EXPECT_EQ(7, peer.heldBytes()) << "the partial frame moved to the front";
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(PatternBytes(i * 37, i), Payload(i % 2, i / 2)) << "frame " << i;
  }
  ASSERT_EQ(1, Deliver(Bytes(tail.begin() + 7, tail.end())));
  EXPECT_EQ(Text("tail"), Payload(0, 15));
}

// The first two bytes already carry a wrong magic, but a header is judged only once all 11 bytes
// are there. The refusal then takes the ten held bytes along with the new one.
TEST_F(DirectServer, BelowElevenBytesNothingIsExamined) {
  ASSERT_EQ(1, Deliver(Bytes(10, 0xFF))) << "ten bad bytes are only held";
  EXPECT_EQ(10, peer.heldBytes());
  EXPECT_EQ(-1, Deliver(Bytes{0xFF})) << "the eleventh shows the bad magic";
  EXPECT_EQ(0, peer.heldBytes());
}

// The types are interleaved as 1, 0, 1, 0. A counter shared by the channels would give them 0 to 3
// and leave gaps in each queue.
TEST_F(DirectServer, ChannelsAreNumberedIndependently) {
  ASSERT_EQ(1, Deliver(Concat({TypedFrame(1, Text("one-0")), TypedFrame(0, Text("zero-0")),
                               TypedFrame(1, Text("one-1")), TypedFrame(0, Text("zero-1"))})));
  EXPECT_EQ(Text("zero-0"), Payload(0, 0));
  EXPECT_EQ(Text("zero-1"), Payload(0, 1));
  EXPECT_EQ(Text("one-0"), Payload(1, 0));
  EXPECT_EQ(Text("one-1"), Payload(1, 1));
  EXPECT_EQ(2u, peer.nextSequence(0));
  EXPECT_EQ(2u, peer.nextSequence(1));
}

// Only types 0 and 1 have a queue. Frames of another type must still be skipped by exactly their
// length, or the type-0 frame behind them would be misread.
TEST_F(DirectServer, OtherTypesAreConsumedWithoutNumberOrBlock) {
  const std::size_t inUseBefore = peer.blocksInUse();
  ASSERT_EQ(1, Deliver(Concat({TypedFrame(2, Text("two")), TypedFrame(255, Text("max")),
                               TypedFrame(0, Text("zero"))})));
  EXPECT_EQ(inUseBefore + 1, peer.blocksInUse()) << "only the type-0 frame took a block";
  EXPECT_EQ(Text("zero"), Payload(0, 0));
  EXPECT_EQ(1u, peer.nextSequence(0));
  EXPECT_EQ(0u, peer.nextSequence(1));
  EXPECT_TRUE(peer.queueEmpty(1));
  EXPECT_EQ(0, peer.heldBytes());
}

// The lengths in the header decide where a frame ends; the last byte is consumed without being
// judged.
TEST_F(DirectServer, WrongTerminatorIsFiledAllTheSame) {
  Bytes frame = TypedFrame(0, Text("no dollar"));
  frame.back() = 'X';
  ASSERT_EQ(1, Deliver(frame));
  EXPECT_EQ(Text("no dollar"), Payload(0, 0));
}

TEST_F(DirectServer, MalformedFrameDropsEverythingHeldAndAGoodFrameFollows) {
  struct BadCase {
    const char* name;
    Bytes bytes;
    bool goodFrameInFront;
  };
  // A sound header here has magic 5 and a frameLength of payloadLength + 10: nine header bytes
  // after the magic plus the terminator. The whole frame is thus frameLength + 2 bytes, so 13
  // means 15 bytes for a payload of 3, and kLargestFrame - 1 means one byte more than the limit.
  // The extreme values also check that this arithmetic does not overflow into an acceptable size.
  const BadCase cases[] = {
      {"wrong magic", RawHeader(6, 13, 0, 3, 4), false},
      {"magic in the low byte only", RawHeader(0x0500, 13, 0, 3, 4), false},
      {"frameLength 0", RawHeader(5, 0, 0, 0, 1), false},
      {"frameLength negative", RawHeader(5, -2, 0, 0, 1), false},
      {"frameLength most negative", RawHeader(5, INT32_MIN, 0, 0, 1), false},
      {"frameLength 9", RawHeader(5, 9, 0, 0, 1), false},
      {"payloadLength negative", RawHeader(5, 13, 0, -1, 4), false},
      {"payloadLength above frameLength - 10", RawHeader(5, 13, 0, 4, 4), false},
      {"whole frame above the buffer", RawHeader(5, kLargestFrame - 1, 0, 100, 100), false},
      {"largest frameLength", RawHeader(5, INT32_MAX, 1, 100, 100), false},
      {"good frame, then bad magic",
       Concat({TypedFrame(1, Text("kept")), RawHeader(7, 13, 0, 3, 4)}), true},
  };
  // Channel 0 gets one good frame per case, after the bad one. If a bad frame used up a number,
  // each later Payload would look under the wrong one.
  uint32_t nextGood = 0;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each case, because the good frames of earlier cases are still filed and keep
    // their blocks.
    const std::size_t inUseBefore = peer.blocksInUse();
    const uint32_t channel1Before = peer.nextSequence(1);
    const bool goodInFront = c.goodFrameInFront;
    // The first 8 bytes are held; the rest shows the fault, and all of it goes.
    ASSERT_EQ(1, Deliver(Bytes(c.bytes.begin(), c.bytes.begin() + 8)));
    EXPECT_EQ(-1, Deliver(Bytes(c.bytes.begin() + 8, c.bytes.end())));
    EXPECT_EQ(0, peer.heldBytes());
    EXPECT_EQ(nextGood, peer.nextSequence(0)) << "a malformed frame was filed";
    // The last case completes a good type-1 frame in front of the fault, and that one is filed
    // with its block. The other cases must leave channel 1 alone.
    EXPECT_EQ(channel1Before + (goodInFront ? 1 : 0), peer.nextSequence(1));
    EXPECT_EQ(inUseBefore + (goodInFront ? 1 : 0), peer.blocksInUse());
    ASSERT_EQ(1, Deliver(TypedFrame(0, Text(c.name)))) << "the next delivery starts a new frame";
    EXPECT_EQ(Text(c.name), Payload(0, nextGood));
    ++nextGood;
  }
  // A fault found later in the same delivery does not take back a frame that was already filed.
  EXPECT_EQ(Text("kept"), Payload(1, 0));
}

TEST_F(DirectServer, MalformedHeaderBehindAGoodFrameInOneDeliveryLosesTheRest) {
  // A result of -1 does not mean that nothing was taken: the first frame is filed before the bad
  // header is reached. The third one is well formed but goes with the rest, since the server does
  // not search for a next frame behind a fault.
  ASSERT_EQ(-1, Deliver(Concat({TypedFrame(0, Text("first")), RawHeader(5, 9, 0, 0, 1),
                                TypedFrame(0, Text("lost"))})));
  EXPECT_EQ(1u, peer.nextSequence(0));
  EXPECT_EQ(Text("first"), Payload(0, 0));
  EXPECT_EQ(0, peer.heldBytes());
}

TEST_F(DirectServer, PayloadAboveABlockIsConsumedUnfiledAndTheNextFrameIsRead) {
  const std::size_t inUseBefore = peer.blocksInUse();
  const Bytes big = TypedFrame(0, PatternBytes(2 * kBlock, 1));
  // One megabyte per delivery, as the engine hands them over; the last one carries a frame
  // behind the big one.
  Bytes stream = Concat({big, TypedFrame(0, Text("after"))});
  // The big frame is 2 * kBlock + 12 bytes and the small one 17, so the stream goes in as two full
  // deliveries and a last one of 29 bytes, of which the first 12 still belong to the big frame.
  for (std::size_t at = 0; at < stream.size(); at += kBlock) {
    const std::size_t end = std::min(stream.size(), at + kBlock);
    ASSERT_EQ(1, Deliver(Bytes(stream.begin() + static_cast<long>(at),
                               stream.begin() + static_cast<long>(end))));
  }
  EXPECT_EQ(0, peer.heldBytes());
  // Only the small frame was numbered, so a reader of this channel gets no sign that a frame was
  // skipped.
  EXPECT_EQ(1u, peer.nextSequence(0));
  EXPECT_EQ(Text("after"), Payload(0, 0));
  EXPECT_EQ(inUseBefore + 1, peer.blocksInUse());
}

TEST_F(DirectServer, DeliveryBeyondTheBufferBehindAFrameThatFillsItIsTakenInPieces) {
  // A frame exactly as large as the buffer, then a small frame in the same last delivery.
  const Bytes big = TypedFrame(1, PatternBytes(kLargestFrame - 12, 2));
  const Bytes stream = Concat({big, TypedFrame(1, Text("behind")), TypedFrame(0, Text("also"))});
  std::size_t at = 0;
  // The chunks do not line up with the frame's end, so the delivery that completes the big frame
  // may hold more than is left to fill. The server must finish that frame first and then take the
  // bytes behind it.
  while (at < stream.size()) {
    const std::size_t end = std::min(stream.size(), at + kBlock);
    ASSERT_EQ(1, Deliver(Bytes(stream.begin() + static_cast<long>(at),
                               stream.begin() + static_cast<long>(end))))
        << "delivery at " << at;
    at = end;
  }
  EXPECT_EQ(0, peer.heldBytes());
  // The big frame's payload exceeds a block, so it took no number and the frame behind it is
  // number 0.
  EXPECT_EQ(Text("behind"), Payload(1, 0));
  EXPECT_EQ(Text("also"), Payload(0, 0));
}

// The boundary just below the unfiled case: a payload of exactly kBlock still gets a block. With
// its 12 bytes of overhead the frame needs a second delivery.
TEST_F(DirectServer, LargestPayloadIsFiledWhole) {
  const Bytes payload = PatternBytes(kBlock, 5);
  const Bytes frame = TypedFrame(1, payload);
  ASSERT_EQ(1, Deliver(Bytes(frame.begin(), frame.begin() + kBlock)));
  ASSERT_EQ(1, Deliver(Bytes(frame.begin() + kBlock, frame.end())));
  const ReadResult read = ReadFrame(server, 1, 0);
  EXPECT_EQ(S_OK, read.result);
  EXPECT_EQ(kBlock, read.length);
  EXPECT_TRUE(payload == read.payload);
}

TEST_F(DirectServer, DataFromAnyButTheLastConnectedPeerIsIgnored) {
  ASSERT_EQ(1, peer.Connected(3));
  // These five bytes would stay in front of the next frame from slot 3 and spoil its header if
  // they were held.
  EXPECT_EQ(1, peer.Deliver(0, Bytes(5, 0xFF))) << "ignored, so not a failure";
  EXPECT_EQ(0, peer.heldBytes());
  ASSERT_EQ(1, peer.Deliver(3, TypedFrame(0, Text("from 3"))));
  EXPECT_EQ(Text("from 3"), Payload(0, 0));
}

TEST_F(DirectServer, ANewConnectionDropsWhatThePreviousOneLeftHalfDone) {
  const Bytes half = TypedFrame(0, Text("never finished"));
  // Fourteen bytes are the 11 of the header and 3 of the payload, enough for the server to take a
  // block that the new connection must then give back.
  ASSERT_EQ(
      1, Deliver(Concat({TypedFrame(0, Text("filed")), Bytes(half.begin(), half.begin() + 14)})));
  ASSERT_EQ(14, peer.heldBytes()) << "its header is whole, so its block is taken";
  const std::size_t inUse = peer.blocksInUse();
  ASSERT_EQ(1, peer.Connected(4));
  EXPECT_EQ(0, peer.heldBytes());
  EXPECT_EQ(inUse - 1, peer.blocksInUse()) << "the half frame's block went back";
  ASSERT_EQ(1, peer.Deliver(4, TypedFrame(0, Text("new peer"))));
  EXPECT_EQ(Text("filed"), Payload(0, 0)) << "frames already filed stay";
  EXPECT_EQ(Text("new peer"), Payload(0, 1));
  // The same slot taken by a new connection is a new peer too.
  ASSERT_EQ(1, peer.Deliver(4, Bytes(half.begin(), half.begin() + 5)));
  ASSERT_EQ(1, peer.Connected(4));
  EXPECT_EQ(0, peer.heldBytes());
}

// A block's capacity comes from a set of size classes: 16 bytes fit one exactly, while 3000 are
// rounded up to 4096.
TEST_F(DirectServer, BlocksFitTheirFramesAndAreReusedInOrder) {
  ASSERT_EQ(
      1,
      Deliver(Concat({TypedFrame(0, PatternBytes(16, 1)), TypedFrame(1, PatternBytes(3000, 2))})));
  ASSERT_NE(nullptr, peer.block(0, 0));
  EXPECT_EQ(16, peer.block(0, 0)->capacity);
  EXPECT_EQ(4096, peer.block(1, 0)->capacity);
  // A stream of the largest frames, each read as it comes, needs its window of blocks and no more.
  const Bytes large = TypedFrame(1, PatternBytes(kBlock, 3));
  for (uint32_t n = 1; n <= 60; ++n) {
    // The header arrives in the first half, so the block for frame n is taken while frames n - 20
    // to n - 1 are still filed.
    ASSERT_EQ(1, Deliver(Bytes(large.begin(), large.begin() + kBlock / 2)));
    ASSERT_EQ(1, Deliver(Bytes(large.begin() + kBlock / 2, large.end())));
    ASSERT_EQ(kBlock, ReadFrame(server, 1, static_cast<int32_t>(n)).length);
  }
  // The two small blocks belong to frame 0 of each channel and are never released by reading. The
  // large frames need 21 at a time, n - 20 to n, which leaves one to spare; a block made per frame
  // would bring the sum to 62.
  EXPECT_LE(peer.blocksInUse() + peer.poolCount(), 2u + 22u) << "blocks were made per frame";
}

// A lack of memory differs from a malformed stream although both return -1: here the bytes stay
// held, and the next delivery carries on from them.
TEST_F(DirectServer, AFrameWhoseBlockCannotBeHadIsKeptAndFiledOnTheNextDelivery) {
  struct Case {
    const char* name;
    std::size_t cut;  // where the failing delivery ends
  };
  const Bytes stream = Concat(
      {TypedFrame(0, Text("first")), TypedFrame(1, Text("second")), TypedFrame(0, Text("third"))});
  // Inside the first frame's header, just past it, and with every frame whole in it.
  const Case cases[] = {{"header", 5}, {"payload", 13}, {"everything", stream.size()}};
  // Each round files two frames on each channel, so the last round uses numbers 4 and 5. None is
  // far enough along to release a block by being read, so the pool stays empty and the refusal
  // takes effect in every round.
  uint32_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refuseBlocks = true;
    // A block is asked for once the header is complete. With 5 bytes there is nothing to ask for
    // and the delivery succeeds; with 13 the header is whole and the missing block makes it fail.
    const int32_t expected = c.cut >= typed_frame::kHeaderSize ? -1 : 1;
    EXPECT_EQ(expected, Deliver(Bytes(stream.begin(), stream.begin() + c.cut)));
    EXPECT_EQ(static_cast<int32_t>(c.cut), peer.heldBytes()) << "every byte is kept";
    EXPECT_EQ(base, peer.nextSequence(0));
    refuseBlocks = false;
    // The held bytes have to be worked off before the new ones, or the frames would be filed out
    // of order.
    ASSERT_EQ(1, Deliver(Concat({Bytes(stream.begin() + c.cut, stream.end()),
                                 TypedFrame(1, Text("behind"))})));
    EXPECT_EQ(0, peer.heldBytes());
    EXPECT_EQ(Text("first"), Payload(0, base));
    EXPECT_EQ(Text("third"), Payload(0, base + 1));
    EXPECT_EQ(Text("second"), Payload(1, base));
    EXPECT_EQ(Text("behind"), Payload(1, base + 1)) << "the stream stayed in step";
    base += 2;
  }
}

TEST_F(DirectServer, AFailedRefillThatWouldHoldTooMuchDropsTheStreamAsMalformed) {
  refuseBlocks = true;
  // The overhead is subtracted so that each filler is exactly kBlock bytes on the wire. Its type
  // takes no block, so the first frame alone holds up the stream.
  const Bytes filler = TypedFrame(2, PatternBytes(kBlock - typed_frame::kOverhead, 4));
  ASSERT_EQ(-1, Deliver(TypedFrame(0, Text("no block"))));
  int32_t result = -1;
  int deliveries = 0;
  // The bound of 20 ends the loop should the server go on holding bytes without a limit.
  while (peer.heldBytes() > 0 && deliveries < 20) {
    result = Deliver(filler);
    ++deliveries;
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(0, peer.heldBytes()) << "held bytes stay within one frame's limit";
  // The blocked frame is 20 bytes. Seven fillers bring the held bytes to 20 + 7 * kBlock, which is
  // still allowed; the eighth would pass the limit, and everything is dropped.
  EXPECT_EQ(8, deliveries);
  refuseBlocks = false;
  ASSERT_EQ(1, Deliver(TypedFrame(0, Text("fresh"))));
  EXPECT_EQ(Text("fresh"), Payload(0, 0));
}

// Numbers are unsigned 32-bit: the release window and the wait work across the whole range.
TEST_F(DirectServer, ReleaseWindowAndWaitingWorkAcrossTheWholeNumberRange) {
  // The first start crosses from 0x7FFFFFFF to 0x80000000, where a signed comparison would turn
  // over. The second crosses from 0xFFFFFFFF to 0, where a plain unsigned one would.
  for (uint32_t start : {0x7FFFFFF0u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(start);
    // Empties the queue of the previous start. Reset also restarts the numbering at 0, so the
    // chosen number has to be set after it.
    ASSERT_EQ(S_OK, server.Reset());
    peer.SetNextSequence(0, start);
    Bytes stream;
    for (int i = 0; i < 40; ++i)
      stream = Concat({stream, TypedFrame(0, PatternBytes(8, static_cast<uint32_t>(i)))});
    ASSERT_EQ(1, Deliver(stream));
    const std::size_t inUse = peer.blocksInUse();
    for (uint32_t i = 0; i < 40; ++i) {
      ReadResult read = ReadFrame(server, 0, static_cast<int32_t>(start + i));
      ASSERT_EQ(S_OK, read.result) << i;
      EXPECT_EQ(PatternBytes(8, i), read.payload) << i;
    }
    // Reading start + 20 to start + 39 released start to start + 19, but for a frame 0.
    const std::size_t zeros = start + 19 < start ? 1 : 0;
    // Of 40 blocks, 20 remain after the first start and 21 after the second, whose frame start +
    // 16 is number 0 and is not released by reading.
    EXPECT_EQ(inUse - 20 + zeros, peer.blocksInUse());
    EXPECT_EQ(zeros == 1, peer.filed(0, 0)) << "frame 0 stays until Reset";
    EXPECT_FALSE(peer.filed(0, start + 19));
    EXPECT_TRUE(peer.filed(0, start + 20));
    // A number not yet filed is waited for, also past the wrap.
    std::atomic<bool> done{false};
    ReadResult late{};
    // Asks for start + 41 while start + 40 is the next to be filed, so the wait must also outlast
    // the arrival of a number that is not the one asked for.
    std::thread reader([&] {
      late = ReadFrame(server, 0, static_cast<int32_t>(start + 41));
      done = true;
    });
    platform::SleepMilliseconds(100);
    EXPECT_FALSE(done) << "gave up on a number still to come";
    ASSERT_EQ(1, Deliver(Concat({TypedFrame(0, Text("40")), TypedFrame(0, Text("41"))})));
    reader.join();
    EXPECT_EQ(S_OK, late.result);
    EXPECT_EQ(Text("41"), late.payload);
  }
}

// Puts two frames numbered 0 in one queue's path: the one filed at the beginning and the one that
// comes around after 16 frames from 0xFFFFFFF0.
TEST_F(DirectServer, FrameZeroStaysAcrossTheWrapUntilReset) {
  ASSERT_EQ(1, Deliver(TypedFrame(0, Text("zero"))));
  peer.SetNextSequence(0, 0xFFFFFFF0u);
  Bytes stream;
  for (int i = 0; i < 40; ++i)
    stream = Concat({stream, TypedFrame(0, PatternBytes(4, static_cast<uint32_t>(i)))});
  // The delivery still succeeds although one of its frames is refused, and the refused frame uses
  // up its number, so the next one becomes 1.
  ASSERT_EQ(1, Deliver(stream));
  // 0xFFFFFFF0 onwards, then 0 again (refused: frame 0 is still filed), then 1 to 23.
  for (uint32_t n = 1; n <= 23; ++n)
    ASSERT_EQ(S_OK, ReadFrame(server, 0, static_cast<int32_t>(n)).result) << n;
  // Reading 4 to 19 released 0xFFFFFFF0 to 0xFFFFFFFF (n - 20 modulo 2^32), 21 to 23 released
  // 1 to 3, and 20 released nothing.
  for (uint32_t n = 0xFFFFFFF0u; n != 4; ++n)
    EXPECT_EQ(n == 0, peer.filed(0, n)) << n;
  for (uint32_t n = 4; n <= 23; ++n)
    EXPECT_TRUE(peer.filed(0, n)) << n;
  EXPECT_EQ(Text("zero"), Payload(0, 0)) << "the first frame 0, not the one after the wrap";
}

// The arguments are checked before the wait and the copy: the frame asked for is filed, and still
// neither the length nor the destination changes.
TEST_F(DirectServer, ReadRefusesBadArgumentsAndWritesNothing) {
  ASSERT_EQ(1, Deliver(TypedFrame(0, Text("abc"))));
  unsigned char destination[4] = {9, 9, 9, 9};
  int32_t length = -7;
  for (int32_t channel : {-1, 2, 100}) {
    EXPECT_EQ(E_FAIL, server.Read(channel, 0, destination, &length)) << channel;
  }
  EXPECT_EQ(E_FAIL, server.Read(0, 0, nullptr, &length));
  EXPECT_EQ(E_FAIL, server.Read(0, 0, destination, nullptr));
  EXPECT_EQ(-7, length);
  EXPECT_EQ(9, destination[0]);
  EXPECT_EQ(S_OK, server.Read(0, 0, destination, &length));
  EXPECT_EQ(3, length);
  EXPECT_EQ('a', destination[0]);
  EXPECT_EQ(9, destination[3]) << "copied past the payload";
}

// Reading number n gives back the block of n - 20, and that one only. Frame i has a payload of 10
// + i bytes, so a block mixed up with its neighbour shows in the length too.
TEST_F(DirectServer, ReleaseWindowGivesBackTheFrameTwentyBehind) {
  Bytes stream;
  for (int i = 0; i < 26; ++i) {
    const Bytes frame = TypedFrame(0, PatternBytes(10 + i, i));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(1, Deliver(stream));
  const std::size_t pool = peer.poolCount();
  // 20 - 20 is 0, the one frame that reading does not release.
  EXPECT_EQ(PatternBytes(30, 20), Payload(0, 20));
  EXPECT_EQ(pool, peer.poolCount()) << "reading 20 releases nothing";
  EXPECT_EQ(PatternBytes(31, 21), Payload(0, 21));
  EXPECT_EQ(pool + 1, peer.poolCount());
  EXPECT_FALSE(peer.filed(0, 1));
  EXPECT_TRUE(peer.filed(0, 0)) << "frame 0 is never released by reading";
  EXPECT_EQ(PatternBytes(10, 0), Payload(0, 0));

  EXPECT_EQ(PatternBytes(35, 25), Payload(0, 25));
  // Reading 25 released 5. Numbers 2 to 4 stay filed because 22 to 24 were not read: the window
  // follows single reads and does not sweep up everything behind them.
  EXPECT_EQ(pool + 2, peer.poolCount());
  EXPECT_EQ(PatternBytes(35, 25), Payload(0, 25)) << "a number reads again";
  EXPECT_EQ(pool + 2, peer.poolCount()) << "the second read released more";
  EXPECT_TRUE(peer.filed(0, 2));

  // A released number fails at once and writes nothing. Should it wait instead, a higher
  // number wakes it, so the test fails rather than hangs.
  for (int32_t released : {1, 5}) {
    std::atomic<bool> done{false};
    ReadResult read{};
    std::thread reader([&] {
      read = ReadFrame(server, 0, released);
      done = true;
    });
    // Waiting on a flag keeps the test thread free to send the frame that wakes a stuck reader;
    // joining right away would hang with it.
    const bool prompt = WaitUntil([&] { return done.load(); }, 10000);
    if (!prompt) Deliver(TypedFrame(0, Text("wake")));
    reader.join();
    EXPECT_TRUE(prompt) << released << " waited for a number that cannot come again";
    EXPECT_EQ(E_FAIL, read.result) << released;
    // The untouched -7 and 0xEE show that the failed Read wrote neither the length nor the
    // destination.
    EXPECT_EQ(-7, read.length);
    EXPECT_EQ(0xEE, read.payload[0]);
  }
  // The other channel is untouched by all of this.
  EXPECT_TRUE(peer.queueEmpty(1));
}

// The reader is woken or passed over by a lower number of its own channel and by a frame of the
// other one; neither may end its wait.
TEST_F(DirectServer, ReadOfANumberNotYetFiledWaitsForIt) {
  ASSERT_EQ(1, Deliver(TypedFrame(1, Text("zero"))));
  std::atomic<bool> done{false};
  ReadResult read{};
  std::thread reader([&] {
    read = ReadFrame(server, 1, 2);
    done = true;
  });
  ASSERT_EQ(1, Deliver(TypedFrame(1, Text("one"))));
  ASSERT_EQ(1, Deliver(TypedFrame(0, Text("other channel"))));
  platform::SleepMilliseconds(100);
  EXPECT_FALSE(done) << "returned before its number was filed";
  ASSERT_EQ(1, Deliver(TypedFrame(1, Text("two"))));
  reader.join();
  EXPECT_EQ(S_OK, read.result);
  EXPECT_EQ(Text("two"), read.payload);
}

TEST_F(DirectServer, ResetGivesEveryBlockBackAndRestartsNumbering) {
  Bytes stream;
  for (int i = 0; i < 5; ++i)
    stream = Concat({stream, TypedFrame(1, Bytes(static_cast<std::size_t>(i) + 1, 'a'))});
  for (int i = 0; i < 3; ++i)
    stream = Concat({stream, TypedFrame(0, Bytes(static_cast<std::size_t>(i) + 1, 'b'))});
  const Bytes half = TypedFrame(0, Text("straddles the reset"));
  // Nine bytes are less than a header, so the half frame has no block yet and does not count among
  // those given back.
  stream.insert(stream.end(), half.begin(), half.begin() + 9);
  ASSERT_EQ(1, Deliver(stream));
  const std::size_t pool = peer.PoolInOrder(0).size();
  ASSERT_EQ(S_OK, server.Reset());
  // Payloads of 1 to 5 bytes: all of the smallest size class.
  const std::vector<DataBlock*> blocks = peer.PoolInOrder(0);
  // Eight frames were filed, five on channel 1 and three on channel 0, and their blocks are
  // appended behind what the pool already held.
  ASSERT_EQ(pool + 8, blocks.size());
  // Channel 1's blocks come back first, each channel's in ascending order.
  const int32_t expectedLengths[] = {1, 2, 3, 4, 5, 1, 2, 3};
  const int32_t expectedSequences[] = {0, 1, 2, 3, 4, 0, 1, 2};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(expectedSequences[i], blocks[pool + i]->sequence) << i;
    EXPECT_EQ(expectedLengths[i], blocks[pool + i]->length) << i;
  }
  EXPECT_TRUE(peer.queueEmpty(0));
  EXPECT_TRUE(peer.queueEmpty(1));
  EXPECT_EQ(9, peer.heldBytes()) << "held bytes survive a reset";
  // The straddling frame is numbered when it is completed, not when its first byte came, so it
  // becomes number 0 of the restarted channel.
  ASSERT_EQ(1, Deliver(Concat({Bytes(half.begin() + 9, half.end()), TypedFrame(1, Text("new"))})));
  EXPECT_EQ(Text("straddles the reset"), Payload(0, 0));
  EXPECT_EQ(Text("new"), Payload(1, 0));
  EXPECT_EQ(S_OK, server.Clear());
  EXPECT_TRUE(peer.queueEmpty(0)) << "Clear is Reset";
}

TEST(TypedServerTest, StartAndStopInEveryState) {
  CKvQVPIPEServer server;
  TypedServerTestPeer peer(server);
  EXPECT_EQ(S_OK, server.Stop()) << "stopping an unstarted server is harmless";
  // The connection is noted even before Start and stays in force after it: the deliveries below
  // come from slot 0 without another Connected.
  ASSERT_EQ(1, peer.Connected(0));
  EXPECT_EQ(-1, peer.Deliver(0, TypedFrame(0, Text("no buffer")))) << "nothing to reassemble into";
  ASSERT_EQ(S_OK, server.Start(0));
  EXPECT_EQ(0u, peer.poolCount()) << "blocks are made as frames need them";
  EXPECT_EQ(0u, peer.blocksInUse());
  ASSERT_EQ(1, peer.Deliver(0, TypedFrame(0, Text("kept"))));
  const std::size_t pool = peer.poolCount();
  // Taken with one frame filed, so a refused Start that gave blocks back or made new ones would
  // change the count.
  const std::size_t inUse = peer.blocksInUse();
  EXPECT_EQ(E_FAIL, server.Start(0)) << "the engine already runs";
  EXPECT_EQ(pool, peer.poolCount()) << "a refused Start changes nothing";
  EXPECT_EQ(inUse, peer.blocksInUse());
  ASSERT_EQ(1, peer.Deliver(0, TypedFrame(0, Text("still taken")))) << "and stops nothing";
  EXPECT_EQ(S_OK, server.Stop());
  // Stop empties the pool and removes the engine, but the blocks of filed frames stay with their
  // queues. That is why number 1 can be found after the second Start.
  EXPECT_EQ(0u, peer.poolCount());
  EXPECT_FALSE(peer.hasEngine());
  EXPECT_EQ(S_OK, server.Start(0));
  EXPECT_EQ(0u, peer.poolCount());
  EXPECT_TRUE(peer.filed(0, 1)) << "queued frames outlive Stop and Start";
  EXPECT_EQ(S_OK, server.Stop());
}

TEST(TypedServerTest, StartListensOnTheGivenPort) {
  CKvQVPIPEServer server;
  const uint16_t port = StartOnTestPort([&](uint16_t free) { return server.Start(free) == S_OK; });
  ASSERT_NE(0, port);
  RawPeer peer;
  EXPECT_TRUE(peer.Connect(port));
  CKvQVPIPEServer second;
  TypedServerTestPeer secondPeer(second);
  // The port is still held by the first server, and a peer is connected to it, so this Start gets
  // as far as listening and has to undo what it set up before.
  EXPECT_EQ(E_FAIL, second.Start(port)) << "the port is taken";
  // A failed Start leaves nothing behind: no engine, no block, no intake.
  EXPECT_FALSE(secondPeer.hasEngine());
  EXPECT_EQ(0u, secondPeer.poolCount());
  ASSERT_EQ(1, secondPeer.Connected(0));
  EXPECT_EQ(-1, secondPeer.Deliver(0, TypedFrame(0, Text("not started"))));
  EXPECT_EQ(S_OK, second.Stop());
  EXPECT_EQ(S_OK, server.Stop());
}

// A peer that connects the moment the port listens is followed like any other: the server
// is told of every connection its engine takes in.
TEST(TypedServerTest, APeerConnectingAsTheServerStartsIsServed) {
  int served = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    CKvQVPIPEServer server;
    TypedServerTestPeer peer(server);
    const uint16_t port = FreePort();
    std::atomic<bool> stop{false};
    std::atomic<bool> sent{false};
    std::thread eager([&] {
      RawPeer raw;
      // Tries again without a pause from before Start on, so that the connection lands as close as
      // possible to the moment the port begins to listen.
      while (!stop && !raw.Connect(port)) {
      }
      if (!stop) sent = raw.SendAll(TypedFrame(0, Text("at once")));
      // Keeps the connection open until the main thread has its answer; raw would close it on
      // leaving the scope.
      while (!stop)
        platform::SleepMilliseconds(1);
    });
    const KvResult started = server.Start(port);
    const bool filed = started == S_OK && WaitUntil([&] { return peer.filed(0, 0); });
    // Set before the join in every outcome, also when Start failed, since the thread ends only on
    // this flag.
    stop = true;
    eager.join();
    server.Stop();
    // The port was taken meanwhile (the eager peer may even have met itself there): no round.
    if (started != S_OK) continue;
    EXPECT_TRUE(sent);
    ASSERT_TRUE(filed) << "the first peer was taken in and dropped";
    // Read after Stop, which leaves filed frames readable.
    EXPECT_EQ(Text("at once"), ReadFrame(server, 0, 0).payload);
    ++served;
  }
  // Rounds lost to a taken port are skipped, so a minimum is needed: without it the test would
  // pass with no round played.
  EXPECT_GE(served, 10);
}

// Over real connections: a server listening on loopback and raw peers sending to it.
class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Start()); }
  // Returns false when no port could be had. It is also called by a test that starts the same
  // server again, and then stores the new port.
  bool Start() {
    port = StartOnTestPort([this](uint16_t free) { return server->Start(free) == S_OK; });
    return port != 0;
  }
  void TearDown() override { server->Stop(); }
  // Connects a new peer; the server follows it once it accepts it.
  std::unique_ptr<RawPeer> NewPeer() {
    auto raw = std::make_unique<RawPeer>();
    EXPECT_TRUE(raw->Connect(port));
    return raw;
  }
  Bytes Payload(int32_t channel, uint32_t sequence) {
    return AwaitPayload(*server, peer, channel, sequence);
  }

  // Built before peer, which keeps referring to this server. Stop and Start reuse the object, so
  // the peer stays valid across them.
  std::unique_ptr<CKvQVPIPEServer> server = std::make_unique<CKvQVPIPEServer>();
  TypedServerTestPeer peer{*server};
  uint16_t port = 0;
};

TEST_F(LoopbackServer, FramesSplitIntoSmallSendsArriveWhole) {
  auto sender = NewPeer();
  Bytes stream;
  for (int i = 0; i < 20; ++i)
    stream = Concat({stream, TypedFrame(i % 2, PatternBytes(50 + i, i))});
  // Seven bytes are less than a header, so no single send carries a whole one. TCP may still join
  // or split the sends, so the test relies on the payloads alone and not on the size of a
  // delivery.
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    ASSERT_TRUE(sender->SendAll(stream.data() + at, std::min<std::size_t>(7, stream.size() - at)));
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(PatternBytes(50 + i, i), Payload(i % 2, i / 2)) << i;
  }
}

TEST_F(LoopbackServer, ReadBlocksUntilAClientSendsTheFrame) {
  std::atomic<bool> done{false};
  ReadResult read{};
  std::thread reader([&] {
    read = ReadFrame(*server, 0, 0);
    done = true;
  });
  // Gives the reader time to enter its wait before the client exists, so that the frame has to
  // wake it.
  platform::SleepMilliseconds(100);
  EXPECT_FALSE(done);
  CKvQVPIPEClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, port));
  ASSERT_EQ(S_OK, client.Connect());
  ASSERT_EQ(S_OK, client.SendTyped(0, "late", 4));
  reader.join();
  EXPECT_EQ(S_OK, read.result);
  EXPECT_EQ(Text("late"), read.payload);
}

// Sends frames until one fails; true when that happens within a few hundred attempts.
bool SendsFailSoon(RawPeer& sender) {
  const Bytes frame = TypedFrame(0, Text("to a closed connection"));
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (!sender.SendAll(frame)) return true;
    platform::SleepMilliseconds(5);
  }
  return false;
}

TEST_F(LoopbackServer, SecondPeerTakesOverAndTheFirstIsClosed) {
  auto first = NewPeer();
  ASSERT_TRUE(first->SendAll(TypedFrame(0, Text("first peer"))));
  EXPECT_EQ(Text("first peer"), Payload(0, 0));
  auto second = NewPeer();
  ASSERT_TRUE(second->SendAll(TypedFrame(0, Text("second peer"))));
  EXPECT_EQ(Text("second peer"), Payload(0, 1));
  // The server closed the first connection: its sends fail rather than vanish.
  EXPECT_TRUE(SendsFailSoon(*first));
  ASSERT_TRUE(second->SendAll(TypedFrame(0, Text("still second"))));
  EXPECT_EQ(Text("still second"), Payload(0, 2));
  // None of the frames the first peer sent after the takeover was filed: the three numbers belong
  // to the three frames read above.
  EXPECT_EQ(3u, peer.nextSequence(0));
}

TEST_F(LoopbackServer, HalfFrameOfADroppedPeerIsDroppedWhenTheNextConnects) {
  const Bytes frame = TypedFrame(1, PatternBytes(5000, 8));
  {
    auto first = NewPeer();
    ASSERT_TRUE(first->SendAll(frame.data(), 2500));
    // The first peer may only go once its bytes have arrived, or there might be no half frame for
    // the next connection to drop.
    ASSERT_TRUE(WaitUntil([&] { return peer.heldBytes() == 2500; }));
  }
  auto second = NewPeer();
  // Connect can return before the server has accepted the peer. The held bytes falling to 0 show
  // that the old half frame is gone before new data is sent.
  ASSERT_TRUE(WaitUntil([&] { return peer.heldBytes() == 0; }));
  ASSERT_TRUE(second->SendAll(TypedFrame(1, Text("whole"))));
  EXPECT_EQ(Text("whole"), Payload(1, 0)) << "the new peer's first frame stands alone";
}

// More peers, one after the other and none closing, than the engine has slots: each new one
// is followed and the one before it closed, so every peer is served.
TEST_F(LoopbackServer, EveryOneOfManyPeersIsServedWhileOldOnesStayOpen) {
  constexpr int kPeers = 40;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(NewPeer());
    const Bytes frame = TypedFrame(0, PatternBytes(30, static_cast<uint32_t>(i)));
    ASSERT_TRUE(peers.back()->SendAll(frame)) << "peer " << i;
    // Waiting for each frame before the next peer connects ensures that this peer was served
    // before it is replaced.
    ASSERT_TRUE(WaitUntil([&] { return peer.filed(0, static_cast<uint32_t>(i)); }, 20000))
        << "peer " << i << " never served";
    EXPECT_EQ(PatternBytes(30, static_cast<uint32_t>(i)), Payload(0, static_cast<uint32_t>(i)));
  }
  // Samples peers 0, 13 and 26. The last peer is left out by the bound, because it is the one
  // still being followed.
  for (int i = 0; i + 1 < kPeers; i += 13) {
    EXPECT_TRUE(SendsFailSoon(*peers[static_cast<std::size_t>(i)])) << "peer " << i;
  }
}

TEST_F(LoopbackServer, StopThenStartParsesFromAnEmptyBufferAndKeepsQueuedFrames) {
  {
    auto first = NewPeer();
    const Bytes half = TypedFrame(0, Text("never finished"));
    // Twelve bytes are a whole header and one byte of payload, so Stop meets a frame for which a
    // block has already been taken.
    ASSERT_TRUE(first->SendAll(
        Concat({TypedFrame(0, Text("queued")), Bytes(half.begin(), half.begin() + 12)})));
    ASSERT_TRUE(WaitUntil([&] { return peer.heldBytes() == 12; }));
    EXPECT_EQ(S_OK, server->Stop());
  }
  EXPECT_EQ(0, peer.heldBytes());
  EXPECT_EQ(Text("queued"), Payload(0, 0)) << "a stopped server's frames stay readable";
  ASSERT_TRUE(Start());
  auto second = NewPeer();
  ASSERT_TRUE(second->SendAll(TypedFrame(0, Text("fresh start"))));
  // The queued frame was number 0. The unfinished one was never filed and used no number, so the
  // first frame after the restart is 1.
  EXPECT_EQ(Text("fresh start"), Payload(0, 1)) << "numbering carries over";
}

TEST_F(LoopbackServer, ClientAndServerCarryBothTypes) {
  CKvQVPIPEClient client;
  ASSERT_EQ(S_OK, client.Open(kLoopback, port));
  ASSERT_EQ(S_OK, client.Connect());
  const Bytes large = PatternBytes(kBlock, 77);
  ASSERT_EQ(S_OK, client.SendTyped(1, large.data(), kBlock));
  // A null pointer is accepted with length 0, and the empty frame takes a number like any other.
  ASSERT_EQ(S_OK, client.SendTyped(0, nullptr, 0));
  ASSERT_EQ(S_OK, client.SendTyped(2, "dropped", 7));
  ASSERT_EQ(S_OK, client.SendTyped(0, "abc", 3));
  const ReadResult first = ReadFrame(*server, 1, 0);
  EXPECT_EQ(kBlock, first.length);
  EXPECT_TRUE(large == first.payload);
  const ReadResult empty = ReadFrame(*server, 0, 0);
  EXPECT_EQ(S_OK, empty.result);
  EXPECT_EQ(0, empty.length);
  // Number 1 goes to the third frame's successor: the type-2 frame between them took no number on
  // channel 0.
  EXPECT_EQ(Text("abc"), Payload(0, 1));
}

}  // namespace
}  // namespace kvlink
