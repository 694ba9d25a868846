// Numbers released by reading are refused at once on both sides of the wrap of the numbering.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "testing/bytes.h"
#include "testing/loopback.h"
#include "testing/server_peers.h"
#include "testing/wire.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using testing_support::PatternBytes;
using testing_support::WaitUntil;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kStart = 0xFFFFFFF0u;
constexpr int kFrames = 40;  // kStart to 23, frame 0 among them

struct ReadOutcome {
  KvResult result = S_OK;
  int32_t length = -7;
  Bytes payload;
};

TEST(TypedServerWrapTest, NumbersReleasedOnEitherSideOfTheWrapAreRefusedAtOnce) {
  CKvQVPIPEServer server;
  TypedServerTestPeer peer(server);
  ASSERT_EQ(S_OK, server.Start(0));
  ASSERT_EQ(1, peer.Connected(0));
  peer.SetNextSequence(1, kStart);
  Bytes stream;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes frame = wire::TypedFrame(1, PatternBytes(6, static_cast<uint32_t>(i)));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(1, peer.Deliver(0, stream));
  // Reading every number releases the one 20 before it: kStart to 0xFFFFFFFF, then 1 to 3
  // past the wrap; frame 0 stays until Reset.
  Bytes destination(DataBlock::kMaxLength);
  for (int i = 0; i < kFrames; ++i) {
    int32_t length = -1;
    ASSERT_EQ(S_OK, server.Read(1, static_cast<int32_t>(kStart + static_cast<uint32_t>(i)),
                                destination.data(), &length))
        << i;
  }

  struct Case {
    const char* what;
    uint32_t number;
    KvResult expected;
    uint32_t frameIndex;  // whose payload a successful read gives
  };
  const Case cases[] = {
      {"released past the wrap", 2, E_FAIL, 0},
      {"the last released past the wrap", 3, E_FAIL, 0},
      {"released before the wrap", 0xFFFFFFF5u, E_FAIL, 0},
      {"the last before the wrap", 0xFFFFFFFFu, E_FAIL, 0},
      {"frame 0 stays", 0, S_OK, 16},
      {"the oldest kept past the wrap", 4, S_OK, 20},
      {"the newest", 23, S_OK, 39},
  };
  uint32_t wakers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> done{false};
    ReadOutcome read;
    std::thread reader([&] {
      read.payload.assign(DataBlock::kMaxLength, 0xEE);
      read.result =
          server.Read(1, static_cast<int32_t>(c.number), read.payload.data(), &read.length);
      done = true;
    });
    // Should the read wait instead, the next number wakes it, so the test fails, not hangs.
    const bool prompt = WaitUntil([&] { return done.load(); }, 10000);
    if (!prompt) {
      ++wakers;
      peer.Deliver(0, wire::TypedFrame(1, PatternBytes(6, 1000 + wakers)));
    }
    reader.join();
    EXPECT_TRUE(prompt) << c.number << " was waited for";
    EXPECT_EQ(c.expected, read.result) << c.number;
    if (c.expected == S_OK) {
      ASSERT_EQ(6, read.length);
      read.payload.resize(6);
      EXPECT_EQ(PatternBytes(6, c.frameIndex), read.payload);
    } else {
      EXPECT_EQ(-7, read.length) << "a refused read wrote its length";
      EXPECT_EQ(0xEE, read.payload[0]) << "a refused read wrote its destination";
    }
  }
  EXPECT_EQ(S_OK, server.Stop());
}

}  // namespace
}  // namespace kvlink
