// A slot's owner names where its next bytes land: the engine receives them there, raises
// EventDataInto for them and EventData for the rest of the same receive, asks nothing of a
// paused slot, raises nothing more for a connection the owner ended, and drops the rest of a
// receive whose EventDataInto failed. An owner's buffer limit caps every EventData, and the
// bytes it left in TCP come whole and in order in the receives behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "transport/messenger.h"

namespace kvlink {
namespace {

using testing_support::PatternBytes;
using testing_support::RawPeer;
using testing_support::WaitUntil;
using Bytes = std::vector<unsigned char>;

constexpr int kTimeoutMs = 30000;

// Wants `wanted` bytes in its own target, then everything else through the engine's buffer,
// and keeps the stream as it arrived.
struct TargetOwner {
  COstMessenger* messenger = nullptr;
  bool closeOnInto = false;
  bool failInto = false;    // the first EventDataInto fails its delivery
  int32_t bufferLimit = 0;  // asked of the engine's buffer in every receive
  std::mutex mutex;
  Bytes target;
  std::size_t filled = 0;  // guarded by mutex, as is every field below
  int queries = 0;
  int intoEvents = 0;
  int dataEvents = 0;
  int32_t longestData = 0;
  int dataAfterClose = 0;
  bool closed = false;
  bool misplaced = false;  // bytes reported anywhere but the named target's next ones
  bool intoAfterData = false;
  Bytes stream;

  explicit TargetOwner(std::size_t wanted) : target(wanted) {}

  static void Query(ConnectionId /*id*/, ReceiveTarget* aim) {
    TargetOwner* owner = static_cast<TargetOwner*>(aim->context);
    std::lock_guard<std::mutex> hold(owner->mutex);
    ++owner->queries;
    aim->bufferLimit = owner->bufferLimit;
    if (owner->filled == owner->target.size()) return;
    aim->destination = owner->target.data() + owner->filled;
    aim->capacity = static_cast<int32_t>(owner->target.size() - owner->filled);
  }

  static int32_t Callback(ConnectionId id, int32_t event, void* record) {
    TargetOwner* owner = static_cast<TargetOwner*>(*static_cast<void**>(record));
    if (event != EventData && event != EventDataInto) return 1;
    const DataInfo* info = static_cast<DataInfo*>(record);
    bool close = false;
    {
      std::lock_guard<std::mutex> hold(owner->mutex);
      if (owner->closed) ++owner->dataAfterClose;
      if (event == EventDataInto) {
        ++owner->intoEvents;
        if (owner->dataEvents > 0) owner->intoAfterData = true;
        if (info->data != owner->target.data() + owner->filled ||
            owner->filled + static_cast<std::size_t>(info->length) > owner->target.size()) {
          owner->misplaced = true;
          return 1;
        }
        owner->filled += static_cast<std::size_t>(info->length);
        close = owner->closeOnInto;
        owner->closed = close;
        if (owner->failInto) {
          owner->failInto = false;
          owner->stream.insert(owner->stream.end(), info->data, info->data + info->length);
          return -1;
        }
      } else {
        ++owner->dataEvents;
        owner->longestData = std::max(owner->longestData, info->length);
      }
      owner->stream.insert(owner->stream.end(), info->data, info->data + info->length);
    }
    if (close) owner->messenger->CloseConnection(id);
    return 1;
  }

  template <typename T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> hold(mutex);
    return field;
  }
};

class ReceiveTargetTest : public ::testing::Test {
 protected:
  // An owner that outlives the engine's worker.
  TargetOwner& Make(std::size_t wanted) {
    owner_ = std::make_unique<TargetOwner>(wanted);
    return *owner_;
  }
  // Starts the engine with the owner's callback and query and connects the peer to slot 0.
  void Open(TargetOwner* owner) {
    owner->messenger = &messenger;
    port = StartOnFreePort(&messenger);
    ASSERT_NE(0, port);
    messenger.RegisterHandler(&TargetOwner::Callback, owner);
    messenger.SetReceiveTargetQuery(&TargetOwner::Query);
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(WaitUntil([&] { return messenger.IsConnected(0); }, kTimeoutMs));
  }

  testing_support::NetworkScope network;
  std::unique_ptr<TargetOwner> owner_;
  COstMessenger messenger;
  uint16_t port = 0;
  RawPeer peer;
};

TEST_F(ReceiveTargetTest, BytesFillTheTargetFirstAndTheRestComeAsEventData) {
  const Bytes sent = PatternBytes(3000000, 1);
  TargetOwner& owner = Make(1000000);
  ASSERT_NO_FATAL_FAILURE(Open(&owner));
  ASSERT_TRUE(peer.SendAll(sent));
  ASSERT_TRUE(WaitUntil([&] { return owner.Get(owner.stream).size() == sent.size(); }, kTimeoutMs));
  std::lock_guard<std::mutex> hold(owner.mutex);
  EXPECT_FALSE(owner.misplaced);
  EXPECT_EQ(sent, owner.stream);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 1000000), owner.target);
  EXPECT_GT(owner.intoEvents, 0);
  EXPECT_GT(owner.dataEvents, 0);
  EXPECT_FALSE(owner.intoAfterData) << "bytes reached the buffer before the target was full";
  EXPECT_LE(owner.intoEvents, owner.queries) << "a receive went to a target no query named";
}

TEST_F(ReceiveTargetTest, APausedSlotIsAskedNothingAndResumedItFillsTheTarget) {
  TargetOwner& owner = Make(5000);
  ASSERT_NO_FATAL_FAILURE(Open(&owner));
  ASSERT_EQ(1, messenger.PauseReceive(0));
  platform::SleepMilliseconds(50);  // a cycle that began before the pause has ended
  const int asked = owner.Get(owner.queries);
  const Bytes sent = PatternBytes(8000, 2);
  ASSERT_TRUE(peer.SendAll(sent));
  platform::SleepMilliseconds(300);
  EXPECT_EQ(asked, owner.Get(owner.queries)) << "a paused slot was asked for a target";
  EXPECT_TRUE(owner.Get(owner.stream).empty()) << "read while paused";
  ASSERT_EQ(1, messenger.ResumeReceive(0));
  ASSERT_TRUE(WaitUntil([&] { return owner.Get(owner.stream).size() == sent.size(); }, kTimeoutMs));
  std::lock_guard<std::mutex> hold(owner.mutex);
  EXPECT_EQ(sent, owner.stream);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5000), owner.target);
}

TEST_F(ReceiveTargetTest, AConnectionClosedOnEventDataIntoRaisesNothingMore) {
  TargetOwner& owner = Make(10);
  owner.closeOnInto = true;
  ASSERT_NO_FATAL_FAILURE(Open(&owner));
  ASSERT_TRUE(peer.SendAll(PatternBytes(1000, 3)));
  ASSERT_TRUE(WaitUntil([&] { return owner.Get(owner.closed); }, kTimeoutMs));
  platform::SleepMilliseconds(200);
  // Asked outside the owner's lock, which the engine's callbacks take under its own.
  EXPECT_FALSE(messenger.IsConnected(0));
  std::lock_guard<std::mutex> hold(owner.mutex);
  EXPECT_EQ(1, owner.intoEvents);
  EXPECT_EQ(0, owner.dataAfterClose);
}

TEST_F(ReceiveTargetTest, AFailedEventDataIntoDropsTheRestOfItsReceive) {
  TargetOwner& owner = Make(10);
  owner.failInto = true;
  ASSERT_NO_FATAL_FAILURE(Open(&owner));
  const Bytes first = PatternBytes(1000, 4);
  ASSERT_TRUE(peer.SendAll(first));  // one loopback segment: one receive
  ASSERT_TRUE(WaitUntil([&] { return owner.Get(owner.intoEvents) == 1; }, kTimeoutMs));
  platform::SleepMilliseconds(200);
  const Bytes later = PatternBytes(500, 5);
  ASSERT_TRUE(peer.SendAll(later));
  Bytes expected = later;
  expected.insert(expected.begin(), first.begin(), first.begin() + 10);
  ASSERT_TRUE(
      WaitUntil([&] { return owner.Get(owner.stream).size() >= expected.size(); }, kTimeoutMs));
  platform::SleepMilliseconds(100);
  EXPECT_TRUE(messenger.IsConnected(0));
  EXPECT_EQ(expected, owner.Get(owner.stream)) << "bytes behind a failed delivery were raised";
}

TEST_F(ReceiveTargetTest, NoDeliveryFromTheBufferIsLongerThanTheOwnersLimit) {
  struct Case {
    const char* what;
    std::size_t wanted;
    int32_t limit;
  };
  const Case cases[] = {
      {"no target", 0, 1000},
      {"a target, then the limit", 50000, 7},
      {"a limit larger than the buffer", 0, COstMessenger::kReceiveBufferSize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    COstMessenger engine;
    TargetOwner owner(c.wanted);
    owner.bufferLimit = c.limit;
    owner.messenger = &engine;
    const uint16_t enginePort = StartOnFreePort(&engine);
    ASSERT_NE(0, enginePort);
    engine.RegisterHandler(&TargetOwner::Callback, &owner);
    engine.SetReceiveTargetQuery(&TargetOwner::Query);
    RawPeer sender;
    ASSERT_TRUE(sender.Connect(enginePort));
    const Bytes sent = PatternBytes(200000, 6);
    ASSERT_TRUE(sender.SendAll(sent));
    ASSERT_TRUE(
        WaitUntil([&] { return owner.Get(owner.stream).size() == sent.size(); }, kTimeoutMs));
    engine.Stop();  // no callback runs after this
    EXPECT_FALSE(owner.misplaced);
    EXPECT_FALSE(owner.intoAfterData) << "bytes reached the buffer before the target was full";
    EXPECT_EQ(sent, owner.stream);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.wanted)),
              owner.target);
    EXPECT_LE(owner.longestData, std::min(c.limit, COstMessenger::kReceiveBufferSize));
    if (c.limit < COstMessenger::kReceiveBufferSize) {
      const std::size_t buffered = sent.size() - c.wanted;
      EXPECT_GE(static_cast<std::size_t>(owner.dataEvents),
                (buffered + static_cast<std::size_t>(c.limit) - 1) / c.limit);
    }
  }
}

}  // namespace
}  // namespace kvlink
