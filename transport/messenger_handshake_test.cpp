// The handshake between an engine's Start or Stop and its worker: a worker that does not
// acknowledge fails the Start, and under load no acknowledgement or stop is ever lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

constexpr int kHandshakeMs = COstSimpleThdHelper::kHandshakeTimeoutMs;

// Workers whose begin outlasts the handshake's bound, as one held up by the system: the first
// `late` of them.
class LateWorkerMessenger : public COstMessenger {
 public:
  explicit LateWorkerMessenger(int late) : late_(late) {}
  ~LateWorkerMessenger() override { Stop(); }
  std::atomic<int> begins{0};

 protected:
  void OnThreadBegin() override {
    if (++begins <= late_) platform::SleepMilliseconds(kHandshakeMs + 1000);
  }

 private:
  const int late_;
};

// One late worker is ended and a second one started in its place, so Start returns with a
// worker that runs; when that one is late too, Start fails and leaves nothing behind.
TEST(MessengerHandshakeTest, AWorkerThatDoesNotAcknowledgeIsReplacedOnce) {
  struct Case {
    const char* name;
    int late;
    int32_t started;
  };
  for (const Case& c : {Case{"one late worker", 1, 1}, Case{"two late workers", 2, -1}}) {
    SCOPED_TRACE(c.name);
    LateWorkerMessenger engine(c.late);
    EXPECT_EQ(c.started, engine.Start(0)) << "Start ignored a worker that never acknowledged";
    EXPECT_EQ(2, engine.begins.load()) << "Start returned before a worker acknowledged";
    if (c.started != 1) {
      // Nothing is left of the failed start: the next one starts a fresh worker.
      EXPECT_EQ(1, engine.Start(0));
      EXPECT_EQ(3, engine.begins.load());
    }
    EXPECT_EQ(1, engine.Stop());
  }
}

// Many engines started and stopped on several threads while others keep every core busy: each
// Start is acknowledged and each Stop ends its worker well inside the handshake's bound, which
// only a lost wake-up would reach.
TEST(MessengerHandshakeTest, ManyEnginesStartAndStopUnderLoad) {
  constexpr int kStarters = 4;
  // Each starter goes on for a while, however fast its engines start.
  constexpr int kLeastRounds = 20;
  constexpr auto kRunFor = std::chrono::milliseconds(1500);
  const unsigned cores = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < cores; ++i) {
    load.emplace_back([&] {
      while (loading) {
        for (int spin = 0; spin < 10000; ++spin)
          platform::CpuRelax();
        if (!loading) break;
      }
    });
  }
  std::atomic<int> failedStarts{0};
  std::atomic<int> failedStops{0};
  std::atomic<int64_t> slowestMs{0};
  const auto note = [&](std::chrono::steady_clock::time_point since) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - since)
                           .count();
    int64_t seen = slowestMs;
    while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
    }
    return ms;
  };
  std::atomic<int> engines{0};
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t) {
    starters.emplace_back([&] {
      for (int round = 0; round < kLeastRounds || std::chrono::steady_clock::now() < until;
           ++round) {
        ++engines;
        std::unique_ptr<COstMessenger> engine = COstMessenger::Create();
        if (engine == nullptr) {
          ++failedStarts;
          continue;
        }
        auto since = std::chrono::steady_clock::now();
        const int32_t started = engine->Start(0);
        if (started != 1 || note(since) >= kHandshakeMs) ++failedStarts;
        if (round % 2 == 1) platform::YieldThread();  // some stop at once, some a moment later
        since = std::chrono::steady_clock::now();
        if (engine->Stop() != 1 || note(since) >= kHandshakeMs) ++failedStops;
      }
    });
  }
  for (std::thread& starter : starters)
    starter.join();
  loading = false;
  for (std::thread& spinner : load)
    spinner.join();
  EXPECT_EQ(0, failedStarts.load()) << "a worker's acknowledgement was lost";
  EXPECT_EQ(0, failedStops.load()) << "a worker's stop was lost";
  std::printf("%d engines, slowest Start or Stop %lld ms\n", engines.load(),
              static_cast<long long>(slowestMs.load()));
}

}  // namespace
}  // namespace kvlink
