// A reader at the lowest priority, waiting on one channel for a frame that does not come, must
// not decide how soon the server takes everything else: the process shares one processor with
// busy threads, and the other channel's frames are timed with and without that reader.
// Linux only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "boundary/kvlink.h"
#include "testing/loopback.h"
#include "testing/ports.h"
#include "testing/posix_faults.h"
#include "testing/server_peers.h"
#include "testing/typed_server_fixture.h"
#include "typed/sequenced_queue_test_peer.h"
#include "typed/typed_client.h"

namespace kvlink {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::WaitUntil;

constexpr int kPatienceMs = TypedServerFixture::kPatienceMs;
constexpr int kFramesPerHalf = 250;
constexpr auto kFrameGap = std::chrono::milliseconds(2);

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// The 99th percentile of the delays, in microseconds.
int64_t P99(std::vector<int64_t> delays) {
  if (delays.empty()) return 0;
  std::sort(delays.begin(), delays.end());
  return delays[(delays.size() * 99) / 100 < delays.size() ? (delays.size() * 99) / 100
                                                           : delays.size() - 1];
}

// Sends channel-1 frames numbered from `first`, kFrameGap apart, each carrying its send time,
// and reads them on this thread: how long each took from its send to its Read's return.
std::vector<int64_t> TimeChannelOne(CKvQVPIPEClient* client, CKvQVPIPEServer* server,
                                    int32_t first) {
  std::vector<int64_t> delays;
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    for (int i = 0; i < kFramesPerHalf; ++i) {
      const int64_t stamp = NowMicros();
      unsigned char payload[sizeof stamp];
      std::memcpy(payload, &stamp, sizeof stamp);
      if (client->SendTyped(1, payload, sizeof payload) != S_OK) {
        sendFailed = true;
        return;
      }
      std::this_thread::sleep_for(kFrameGap);
    }
  });
  std::vector<unsigned char> out(static_cast<std::size_t>(DataBlock::kMaxLength));
  for (int i = 0; i < kFramesPerHalf && !sendFailed; ++i) {
    int32_t length = -1;
    if (server->Read(1, first + i, out.data(), &length) != S_OK || length != 8) break;
    int64_t stamp = 0;
    std::memcpy(&stamp, out.data(), sizeof stamp);
    delays.push_back(NowMicros() - stamp);
  }
  sender.join();
  return delays;
}

TEST(LowPriorityReaderTest, AnIdleReaderWaitingOnOneChannelDoesNotHoldUpTheOther) {
  testing_support::PinnedToOneProcessor pinned;
  if (!pinned.ok()) GTEST_SKIP() << "the thread cannot be pinned to one processor";
  testing_support::NetworkScope network;
  // A factory object is never freed, so a Read left waiting by a failed test stays safe.
  CKvQVPIPEServer& server = *static_cast<CKvQVPIPEServer*>(CreateQVPIPEServer());
  // Started pinned: the server's worker and the client's run on that processor too.
  const uint16_t port = testing_support::StartOnTestPort([&](uint16_t free) {
    if (server.Start(free) == S_OK) return true;
    server.Stop();
    return false;
  });
  ASSERT_NE(0, port);
  CKvQVPIPEClient client;
  ASSERT_EQ(S_OK, client.Open(testing_support::kLoopback, port));
  ASSERT_EQ(S_OK, client.Connect());
  COstMessenger* engine = TypedServerTestPeer(server).engine();
  ASSERT_NE(nullptr, engine);

  std::vector<int64_t> alone;
  std::vector<int64_t> beside;
  // Shared with a reader that may outlive a failed test: the last of the two frees it.
  struct IdleState {
    std::atomic<long> threadId{0};
    std::atomic<bool> done{false};
  };
  const auto idle = std::make_shared<IdleState>();
  {
    testing_support::BusyThreads busy(2, pinned.processor());
    alone = TimeChannelOne(&client, &server, 0);
    const uint32_t leadsBefore = engine->LeadsTaken();
    const uint32_t takenBefore = engine->LeadsTakenBack();
    // It starts at the normal priority, so that it gets to lead however loaded the processor is,
    // and is lowered once it leads.
    std::thread([&server, idle] {
      idle->threadId = testing_support::ThisThreadId();
      std::vector<unsigned char> out(static_cast<std::size_t>(DataBlock::kMaxLength));
      int32_t length = -1;
      server.Read(0, 0, out.data(), &length);  // its frame comes only once the timing is done
      idle->done = true;
    }).detach();
    // It waits for its frame, and has led the cycle or tried to (on a loaded processor the
    // worker may take the cycle back before the reader gets it).
    SequencedQueue* queue = TypedServerTestPeer(server).queue(0);
    ASSERT_TRUE(
        WaitUntil([&] { return SequencedQueueTestPeer::waiting(*queue) == 1; }, kPatienceMs));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return engine->LeadsTaken() != leadsBefore || engine->LeadsTakenBack() != takenBefore;
        },
        kPatienceMs));
    // Lowered inside its wait rather than inside a step that holds the engine's locks, which
    // no bound can take from it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(testing_support::LowerToIdle(idle->threadId)) << "SCHED_IDLE was refused";
    beside = TimeChannelOne(&client, &server, kFramesPerHalf);
  }
  const unsigned char zero[1] = {0};
  EXPECT_EQ(S_OK, client.SendTyped(0, zero, sizeof zero));
  EXPECT_TRUE(WaitUntil([&] { return idle->done.load(); }, kPatienceMs));
  ASSERT_EQ(static_cast<std::size_t>(kFramesPerHalf), alone.size());
  ASSERT_EQ(static_cast<std::size_t>(kFramesPerHalf), beside.size());
  const int64_t aloneP99 = P99(alone);
  const int64_t besideP99 = P99(beside);
  // Generous: the same processor and load both times; a reader that held the cycle made it
  // tens to hundreds of times slower.
  EXPECT_LE(besideP99, 5 * aloneP99 + 10000)
      << "channel-1 p99 " << besideP99 << " us beside the idle reader, " << aloneP99
      << " us without it";
  client.Disconnect();
  server.Stop();
}

}  // namespace
}  // namespace kvlink
