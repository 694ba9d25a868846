// A plain server's message handler that keeps a copy of every payload for the test thread.
#ifndef KVLINK_TESTING_MESSAGE_RECORDER_H_
#define KVLINK_TESTING_MESSAGE_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "boundary/kvlink.h"
#include "platform/thread.h"
#include "testing/bytes.h"
#include "testing/loopback.h"

namespace kvlink {
namespace testing_support {

// OnMessage runs on the engine's worker thread; the rest on the test thread.
class RecordingHandler final : public MessageHandler {
 public:
  // Under Wine the first worker thread of a process can take over ten seconds to start.
  static constexpr int kPatienceMs = 30000;

  // Each OnMessage first sleeps delayMs, as a handler doing real work takes a while; with
  // `every` above 1, only every so many messages do (the last of each run of `every`).
  explicit RecordingHandler(int delayMs = 0, std::size_t every = 1)
      : delayMs_(delayMs), every_(every) {}

  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    const unsigned char* bytes = static_cast<const unsigned char*>(payload);
    if (delayMs_ > 0 && count() % every_ == every_ - 1) platform::SleepMilliseconds(delayMs_);
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.emplace_back(bytes, bytes + length);
    return 0;
  }

  std::vector<Bytes> messages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.clear();
  }
  bool WaitForCount(std::size_t wanted, int timeoutMs = kPatienceMs) const {
    return WaitUntil([&] { return count() >= wanted; }, timeoutMs);
  }

 private:
  const int delayMs_;
  const std::size_t every_;
  mutable std::mutex mutex_;
  std::vector<Bytes> messages_;
};

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_MESSAGE_RECORDER_H_
