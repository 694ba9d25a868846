// Thousands of frames of mixed sizes and both types, from a client to a server over
// loopback, read back in order by one thread per channel and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "boundary/kvlink.h"
#include "platform/thread.h"
#include "testing/loopback.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::PatternBytes;

constexpr int32_t kMaxPayload = KVLINK_MAX_PAYLOAD;
constexpr int kFrameCount = 3000;
// Frames the sender may be ahead of a reader: bounds the server's queued blocks.
constexpr int kMaxAhead = 150;

// The plan holds only type and size. Payload bytes are rebuilt from a frame's index on both sides,
// so sender and readers share nothing else about the content.
struct PlannedFrame {
  uint8_t type;
  int32_t size;
};

// Mostly small frames, some large, and the two extremes now and then.
std::vector<PlannedFrame> Plan() {
  // The fixed seed gives the same plan on every run with one standard library. Distribution
  // results are not fixed by the C++ standard, so another library may plan other sizes.
  std::mt19937 random(20240611u);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<PlannedFrame> plan;
  for (int i = 0; i < kFrameCount; ++i) {
    const uint8_t type = static_cast<uint8_t>(random() & 1u);
    int32_t size = 0;
    const int bucket = percent(random);
    // These two cases guarantee extremes whatever is drawn: 0, 397 up to 2779 are empty, and 1,
    // 402 up to 2808 are full, 8 of each with no overlap.
    if (i % 397 == 0) {
      size = 0;
    } else if (i % 401 == 1) {
      size = kMaxPayload;
    } else if (bucket < 70) {
      size = std::uniform_int_distribution<int32_t>(0, 2000)(random);
    } else if (bucket < 93) {
      size = std::uniform_int_distribution<int32_t>(2001, 65536)(random);
    } else {
      size = std::uniform_int_distribution<int32_t>(65537, kMaxPayload)(random);
    }
    plan.push_back(PlannedFrame{type, size});
  }
  return plan;
}

// The sending thread alone writes sent, and the channel's one reader writes the rest.
struct ChannelProgress {
  std::atomic<int> sent{0};
  std::atomic<int> read{0};
  std::atomic<bool> done{false};
  std::atomic<int> firstMismatch{-1};
};

TEST(TypedStreamTest, ThousandsOfFramesArriveIntactAndInOrder) {
  const std::vector<PlannedFrame> plan = Plan();
  int64_t totalBytes = 0;
  int extremes = 0;
  for (const PlannedFrame& frame : plan) {
    totalBytes += frame.size;
    if (frame.size == 0 || frame.size == kMaxPayload) ++extremes;
  }
  ASSERT_LT(totalBytes, int64_t{1500} * 1000 * 1000);
  ASSERT_GE(extremes, 4);

  // Factory objects live for the whole process, so a stuck reader can be left behind safely.
  IKvQVPIPEServer* server = CreateQVPIPEServer();
  IKvQVPIPEClient* client = CreateQVPIPEClient();
  ASSERT_NE(nullptr, server);
  ASSERT_NE(nullptr, client);
  const uint16_t port = testing_support::StartOnTestPort(
      [server](uint16_t free) { return server->Start(free) == S_OK; });
  ASSERT_NE(0, port);
  ASSERT_EQ(S_OK, client->Open(kLoopback, port));
  ASSERT_EQ(S_OK, client->Connect());

  // Static storage keeps the counters alive for a reader that is detached when the test returns
  // early.
  static ChannelProgress progress[2];
  auto reader = [server, &plan](int channel) {
    std::vector<unsigned char> destination(kMaxPayload);
    int sequence = 0;
    for (int index = 0; index < kFrameCount; ++index) {
      const PlannedFrame& frame = plan[static_cast<std::size_t>(index)];
      // The index counts frames of both types, while sequence counts this channel's alone. With
      // types 1, 0, 1, the frame at index 2 is number 1 on channel 1.
      if (frame.type != channel) continue;
      int32_t length = -1;
      const KvResult result = server->Read(channel, sequence, destination.data(), &length);
      const std::vector<unsigned char> expected =
          PatternBytes(static_cast<std::size_t>(frame.size), static_cast<uint32_t>(index));
      // The length is checked first, and only the expected bytes are compared, since the buffer
      // may hold leftovers of a longer frame.
      const bool same = result == S_OK && length == frame.size &&
                        std::equal(expected.begin(), expected.end(), destination.begin());
      if (!same && progress[channel].firstMismatch < 0) progress[channel].firstMismatch = index;
      ++sequence;
      // Progress advances after a mismatch too, otherwise the sender would wait forever on this
      // channel.
      progress[channel].read = sequence;
    }
    progress[channel].done = true;
  };
  std::thread channel0(reader, 0);
  std::thread channel1(reader, 1);

  for (int index = 0; index < kFrameCount; ++index) {
    const PlannedFrame& frame = plan[static_cast<std::size_t>(index)];
    ChannelProgress& channel = progress[frame.type];
    // The limit is per channel: with 150 sent and none read, the sender sleeps until one is read.
    // A reader may count a frame before sent does, and the negative difference simply passes.
    while (channel.sent - channel.read >= kMaxAhead)
      platform::SleepMilliseconds(1);
    const std::vector<unsigned char> payload =
        PatternBytes(static_cast<std::size_t>(frame.size), static_cast<uint32_t>(index));
    if (client->SendTyped(frame.type, payload.data(), frame.size) != S_OK) {
      ADD_FAILURE() << "SendTyped failed at frame " << index;
      // Leaving the loop rather than the test lets the threads be joined or detached below;
      // destroying a joinable std::thread ends the process.
      break;
    }
    ++channel.sent;
  }

  const bool finished =
      testing_support::WaitUntil([] { return progress[0].done && progress[1].done; }, 120000);

  if (!finished) {
    ADD_FAILURE() << "readers stuck at " << progress[0].read << " and " << progress[1].read
                  << " of " << progress[0].sent << " and " << progress[1].sent;
    // Joining a stuck reader would hang the test here.
    channel0.detach();
    channel1.detach();
    return;
  }
  channel0.join();
  channel1.join();
  EXPECT_EQ(-1, progress[0].firstMismatch) << "first frame that differed on channel 0";
  EXPECT_EQ(-1, progress[1].firstMismatch) << "first frame that differed on channel 1";
  EXPECT_EQ(kFrameCount, progress[0].read + progress[1].read);
  EXPECT_EQ(S_OK, client->Disconnect());
  EXPECT_EQ(S_OK, server->Stop());
}

}  // namespace
}  // namespace kvlink
