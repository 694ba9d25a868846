// The typed server files the whole frames of a delivery in batches per channel: every frame is
// filed, numbered in order, and readable when the delivery returns, stalled or malformed alike.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/hand_fed_typed_server.h"
#include "testing/bytes.h"
#include "testing/loopback.h"
#include "testing/server_peers.h"
#include "testing/wire.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using testing_support::Concat;
using testing_support::PatternBytes;
using testing_support::Text;
using testing_support::WaitUntil;
using wire::TypedFrame;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kBatch = static_cast<uint32_t>(CKvQVPIPEServer::kFilingBatch);

// Frame i of a stream: its channel and payload.
int ChannelOf(uint32_t i) {
  return i % 3 == 0 ? 0 : 1;
}
Bytes PayloadOf(uint32_t i) {
  return PatternBytes(i % 41 + 1, i);
}

// Frames first to first + count - 1, back to back.
Bytes Stream(uint32_t first, uint32_t count) {
  Bytes stream;
  for (uint32_t i = first; i < first + count; ++i) {
    const Bytes frame = TypedFrame(static_cast<uint8_t>(ChannelOf(i)), PayloadOf(i));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

class BatchServer : public HandFedTypedServer {
 protected:
  int32_t Deliver(Bytes bytes) { return peer.Deliver(0, std::move(bytes)); }
  // Checks, without waiting, that frames first to first + count - 1 are filed under their
  // channel's numbers in stream order; earlier frames of each channel are numbered from 0.
  void ExpectFiledNow(uint32_t first, uint32_t count) {
    uint32_t next[2] = {0, 0};
    for (uint32_t i = 0; i < first; ++i)
      ++next[ChannelOf(i)];
    for (uint32_t i = first; i < first + count; ++i) {
      const int channel = ChannelOf(i);
      const DataBlock* block = peer.block(channel, next[channel]);
      ASSERT_NE(nullptr, block) << "frame " << i << " not filed as channel " << channel
                                << " number " << next[channel];
      const Bytes expected = PayloadOf(i);
      ASSERT_EQ(static_cast<int32_t>(expected.size()), block->length) << "frame " << i;
      EXPECT_EQ(0, std::memcmp(expected.data(), block->data(), expected.size())) << "frame " << i;
      ++next[channel];
    }
    EXPECT_EQ(next[0], peer.nextSequence(0));
    EXPECT_EQ(next[1], peer.nextSequence(1));
  }
};

TEST_F(BatchServer, EveryFrameOfADeliveryOfManyBatchesIsFiledInOrderWhenItReturns) {
  struct Case {
    const char* name;
    uint32_t count;
  };
  // Channel 1 takes two frames in three: its batch fills first, at about 1.5 batches' frames.
  const Case cases[] = {{"one frame", 1},
                        {"just below a full batch", kBatch * 3 / 2 - 1},
                        {"a full batch", kBatch * 3 / 2},
                        {"several batches and a part", kBatch * 5 + 7}};
  uint32_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1, Deliver(Stream(first, c.count)));
    ASSERT_NO_FATAL_FAILURE(ExpectFiledNow(first, c.count));
    first += c.count;
  }
  EXPECT_EQ(first, peer.blocksInUse()) << "a block went missing or was filed twice";
}

TEST_F(BatchServer, ReadersOfBothChannelsWakeForTheirFramesInOneDelivery) {
  // Frame 3 * 100 is channel 0 number 100, frame 3 * kBatch + 2 channel 1 number 2 * kBatch + 1.
  const uint32_t count = 3 * kBatch + 3;
  struct Reader {
    int channel;
    uint32_t number;
    uint32_t frame;
    std::atomic<bool> done{false};
    KvResult result = E_FAIL;
    Bytes payload = Bytes(DataBlock::kMaxLength);
    int32_t length = -1;
  };
  Reader readers[2];
  readers[0].channel = 0;
  readers[0].number = 100;
  readers[0].frame = 300;
  readers[1].channel = 1;
  readers[1].number = 2 * kBatch + 1;
  readers[1].frame = 3 * kBatch + 2;
  std::vector<std::thread> threads;
  for (Reader& reader : readers) {
    threads.emplace_back([this, &reader] {
      reader.result = server.Read(reader.channel, static_cast<int32_t>(reader.number),
                                  reader.payload.data(), &reader.length);
      reader.done = true;
    });
  }
  platform::SleepMilliseconds(100);  // time to fall asleep; one still awake finds its frame
  EXPECT_FALSE(readers[0].done || readers[1].done) << "returned before its frame came";
  EXPECT_EQ(1, Deliver(Stream(0, count)));
  for (Reader& reader : readers) {
    SCOPED_TRACE(reader.channel);
    EXPECT_TRUE(WaitUntil([&] { return reader.done.load(); })) << "the reader was not woken";
  }
  // Frames enough to wake any reader left asleep, so that a fault fails instead of hanging.
  if (!readers[0].done || !readers[1].done) Deliver(Stream(count, 6 * kBatch));
  for (std::thread& thread : threads)
    thread.join();
  for (Reader& reader : readers) {
    SCOPED_TRACE(reader.channel);
    ASSERT_EQ(S_OK, reader.result);
    reader.payload.resize(static_cast<std::size_t>(reader.length));
    EXPECT_EQ(PayloadOf(reader.frame), reader.payload);
  }
}

TEST_F(BatchServer, FramesBeforeAStallAreReadableWhileItLasts) {
  // Blocks for 5 of 8 frames: channel 0 takes frames 0 and 3, channel 1 frames 1, 2 and 4.
  blocksLeft = 5;
  const Bytes stream = Stream(0, 8);
  ASSERT_EQ(-1, Deliver(stream)) << "the sixth frame has no block";
  ASSERT_NO_FATAL_FAILURE(ExpectFiledNow(0, 5));
  Bytes out(DataBlock::kMaxLength);
  int32_t length = -1;
  ASSERT_EQ(S_OK, server.Read(1, 2, out.data(), &length)) << "the last frame filed";
  out.resize(static_cast<std::size_t>(length));
  EXPECT_EQ(PayloadOf(4), out);
  blocksLeft = -1;
  ASSERT_EQ(1, Deliver(Stream(8, 2)));
  ASSERT_NO_FATAL_FAILURE(ExpectFiledNow(0, 10));
}

TEST_F(BatchServer, WholeFramesBeforeAMalformedOneAreFiledWhenTheDeliveryFails) {
  const uint32_t count = 2 * kBatch + 5;
  const Bytes bad = wire::TypedHeader(7, 13, 0, 3);
  ASSERT_EQ(-1, Deliver(Concat({Stream(0, count), bad, Stream(count, 4)})));
  ASSERT_NO_FATAL_FAILURE(ExpectFiledNow(0, count));
  EXPECT_EQ(0, peer.heldBytes());
  EXPECT_EQ(count, peer.blocksInUse()) << "the frames behind the fault took blocks";
  ASSERT_EQ(1, Deliver(Stream(count, 1)));
  ASSERT_NO_FATAL_FAILURE(ExpectFiledNow(0, count + 1));
}

}  // namespace
}  // namespace kvlink
