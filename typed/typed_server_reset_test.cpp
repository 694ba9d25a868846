// Reset and Clear while a Read copies its frame: the block stays the Read's until the copy ends,
// so the payload comes out whole, the block is never written or freed under the copy, and the
// Read never fails because of the Reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/hand_fed_typed_server.h"
#include "testing/server_peers.h"
#include "testing/wire.h"
#include "typed/block_pool.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace {

using Bytes = std::vector<unsigned char>;

// The longest copy: the widest window for a Reset to meet it.
constexpr int32_t kPayload = DataBlock::kMaxLength;
// Enough reads and time for copies to meet Resets many times over; bounded in time for a slow
// machine.
constexpr int kReads = 50;
constexpr auto kShortest = std::chrono::milliseconds(500);
constexpr auto kLongest = std::chrono::seconds(10);

struct ResetCase {
  const char* name;
  // The pool keeps so much of another class that the block given back is freed, not reused.
  bool poolFull;
  bool clear;  // Clear in place of Reset
};

void PrintTo(const ResetCase& c, std::ostream* out) {
  *out << c.name;
}

class ResetDuringReadTest : public HandFedTypedServer,
                            public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetDuringReadTest, TheBlockReadStaysTheReadsUntilItsCopyEnds) {
  const ResetCase& c = GetParam();
  if (c.poolFull) peer.FillPool(BlockPool::kClassCount - 2);
  // Frames of one byte value each, so that a copy of two frames shows.
  std::vector<Bytes> frames;
  for (unsigned char fill = 1; fill <= 8; ++fill)
    frames.push_back(wire::TypedFrame(1, Bytes(static_cast<std::size_t>(kPayload), fill)));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    Bytes destination(static_cast<std::size_t>(kPayload));
    while (!stop) {
      int32_t length = -1;
      if (server.Read(1, 0, destination.data(), &length) != S_OK) {
        ++failed;
        continue;
      }
      const unsigned char first = destination[0];
      if (length != kPayload || first == 0 ||
          std::any_of(destination.begin(), destination.end(),
                      [first](unsigned char byte) { return byte != first; })) {
        ++torn;
      }
      std::fill(destination.begin(), destination.end(), 0);
      ++reads;
    }
  });
  // Frame 0 of channel 1 comes and goes: Resets at delays up to about a copy's length meet the
  // Read before, during and after its copy.
  const auto begun = std::chrono::steady_clock::now();
  const auto enough = [&] {
    const auto now = std::chrono::steady_clock::now();
    return torn != 0 || now >= begun + kLongest || (reads >= kReads && now >= begun + kShortest);
  };
  std::size_t next = 0;
  for (int round = 0; !enough(); ++round) {
    ASSERT_EQ(1, peer.Deliver(0, frames[next]));
    next = (next + 1) % frames.size();
    const auto resetAt = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 300);
    while (std::chrono::steady_clock::now() < resetAt) {
    }
    EXPECT_EQ(S_OK, c.clear ? server.Clear() : server.Reset());
  }
  stop = true;
  // The last Read finds this frame or is woken by it.
  ASSERT_EQ(1, peer.Deliver(0, frames[next]));
  reader.join();
  EXPECT_EQ(0, torn.load()) << "a Read copied a block that Reset gave back";
  EXPECT_EQ(0, failed.load()) << "a Reset made a Read fail";
  EXPECT_GE(reads.load(), 1);
  // Every block came back: only the last frame is still filed.
  EXPECT_EQ(1u, peer.blocksInUse());
}

const ResetCase kResetCases[] = {
    {"ResetReusesTheBlock", false, false},
    {"ClearReusesTheBlock", false, true},
    {"ResetFreesTheBlock", true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResetDuringReadTest, ::testing::ValuesIn(kResetCases),
                         [](const ::testing::TestParamInfo<ResetCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kvlink
