// A Read waiting for its frame runs the engine's cycle itself: the frame is received on the
// reader's thread, and Reset, Stop, a second channel's reader and a stream of frames around it
// leave every result as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "boundary/kvlink.h"
#include "platform/thread.h"
#include "testing/bytes.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "testing/ports.h"
#include "testing/server_peers.h"
#include "testing/typed_server_fixture.h"
#include "typed/sequenced_queue_test_peer.h"
#include "typed/typed_client.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::PatternBytes;
using testing_support::WaitUntil;
using Bytes = std::vector<unsigned char>;

constexpr int kPatienceMs = TypedServerFixture::kPatienceMs;

// The thread of every data event the server's engine delivered, in order.
std::mutex dataThreadsLock;
std::vector<std::thread::id> dataThreads;

int32_t RecordingCallback(ConnectionId id, int32_t event, void* record) {
  if (event == EventData) {
    std::lock_guard<std::mutex> hold(dataThreadsLock);
    dataThreads.push_back(std::this_thread::get_id());
  }
  return CKvQVPIPEServer::HandleEngineEvent(id, event, record);
}

std::vector<std::thread::id> DataThreads() {
  std::lock_guard<std::mutex> hold(dataThreadsLock);
  return dataThreads;
}

// One Read on a thread of its own.
class PendingRead {
 public:
  PendingRead(CKvQVPIPEServer* server, int channel, int32_t number)
      : destination_(static_cast<std::size_t>(DataBlock::kMaxLength)) {
    thread_ = std::thread([=] {
      id_ = std::this_thread::get_id();
      started_ = true;
      int32_t length = -1;
      result_ = server->Read(channel, number, destination_.data(), &length);
      length_ = length;
      done_ = true;
    });
    WaitUntil([&] { return started_.load(); }, kPatienceMs);
  }
  ~PendingRead() {
    // A Read that never returns is left to the process rather than hang the test.
    if (done_) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;

  bool WaitDone() {
    return WaitUntil([&] { return done_.load(); }, kPatienceMs);
  }
  bool done() const { return done_; }
  std::thread::id id() const { return id_; }
  // The payload read, or nothing when Read failed.
  Bytes payload() const {
    if (!done_ || result_ != S_OK || length_ < 0) return {};
    return Bytes(destination_.begin(), destination_.begin() + length_);
  }

 private:
  std::vector<unsigned char> destination_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<KvResult> result_{E_FAIL};
  std::atomic<int32_t> length_{-1};
  std::thread::id id_;
  std::thread thread_;
};

class LeadingReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(dataThreadsLock);
      dataThreads.clear();
    }
    ASSERT_TRUE(StartServer());
  }
  void TearDown() override {
    client.Disconnect();
    server.Stop();
  }

  // Starts on a test port with the recording callback and connects the client.
  ::testing::AssertionResult StartServer() {
    const uint16_t port = testing_support::StartOnTestPort([this](uint16_t free) {
      if (server.Start(free) == S_OK) return true;
      server.Stop();
      return false;
    });
    if (port == 0) return ::testing::AssertionFailure() << "no port";
    MessengerTestPeer(engine()).SetSlotCallbacks(&RecordingCallback);
    // Leads these tests can watch: the worker takes the cycle back only after this.
    engine()->SetLeadLimitMs(kPatienceMs);
    if (client.Open(kLoopback, port) != S_OK || client.Connect() != S_OK) {
      return ::testing::AssertionFailure() << "the client did not connect to " << port;
    }
    if (!WaitUntil([&] { return TypedServerTestPeer(server).acceptedCount() == 1; }, kPatienceMs)) {
      return ::testing::AssertionFailure() << "the server took no peer";
    }
    return ::testing::AssertionSuccess();
  }
  COstMessenger* engine() { return TypedServerTestPeer(server).engine(); }
  bool WaitLed() {
    return WaitUntil([&] { return engine()->CycleLed(); }, kPatienceMs);
  }
  bool Send(uint8_t type, const Bytes& payload) {
    return client.SendTyped(type, payload.data(), static_cast<int32_t>(payload.size())) == S_OK;
  }

  testing_support::NetworkScope network;
  // A factory object is never freed, so a Read left waiting by a failed test stays safe.
  CKvQVPIPEServer& server = *static_cast<CKvQVPIPEServer*>(CreateQVPIPEServer());
  CKvQVPIPEClient client;
};

TEST_F(LeadingReadTest, AWaitingReadReceivesItsFrameOnItsOwnThread) {
  PendingRead read(&server, 0, 0);
  ASSERT_TRUE(WaitLed()) << "the waiting Read did not take the engine's cycle";
  const Bytes payload = PatternBytes(100, 1);
  ASSERT_TRUE(Send(0, payload));
  ASSERT_TRUE(read.WaitDone());
  EXPECT_EQ(payload, read.payload());
  const std::vector<std::thread::id> threads = DataThreads();
  ASSERT_FALSE(threads.empty());
  for (const std::thread::id& thread : threads)
    EXPECT_EQ(read.id(), thread) << "a delivery ran off the reader's thread";
  EXPECT_TRUE(WaitUntil([&] { return !engine()->CycleLed(); }, kPatienceMs))
      << "the cycle was not handed back";
}

// Stop ends the leading; the Read goes on waiting, and a frame of the next Start reaches it.
TEST_F(LeadingReadTest, StopEndsTheLeadingAndTheReadWaitsForTheNextStart) {
  const Bytes first = PatternBytes(10, 2);
  ASSERT_TRUE(Send(0, first));
  ASSERT_TRUE(
      WaitUntil([&] { return TypedServerTestPeer(server).nextSequence(0) == 1; }, kPatienceMs));
  PendingRead read(&server, 0, 1);
  ASSERT_TRUE(WaitLed());
  EXPECT_EQ(S_OK, server.Stop());
  client.Disconnect();
  platform::SleepMilliseconds(100);
  EXPECT_FALSE(read.done()) << "Stop ended the Read";
  ASSERT_TRUE(StartServer());
  const Bytes second = PatternBytes(2000, 3);
  ASSERT_TRUE(Send(0, second));
  ASSERT_TRUE(read.WaitDone());
  EXPECT_EQ(second, read.payload()) << "the numbering went on after Stop";
}

// Reset gives the leader's cycle back to the worker and leaves the Read waiting, as it was.
TEST_F(LeadingReadTest, ResetLeavesTheReadWaitingForTheNewNumbering) {
  ASSERT_TRUE(Send(0, PatternBytes(10, 4)));
  ASSERT_TRUE(
      WaitUntil([&] { return TypedServerTestPeer(server).nextSequence(0) == 1; }, kPatienceMs));
  PendingRead read(&server, 0, 1);
  ASSERT_TRUE(WaitLed());
  EXPECT_EQ(S_OK, server.Reset());
  EXPECT_TRUE(WaitUntil([&] { return !engine()->CycleLed(); }, kPatienceMs));
  platform::SleepMilliseconds(100);
  EXPECT_FALSE(read.done()) << "Reset ended the Read";
  // Numbered from 0 again: frame 0 does not end a wait for 1, frame 1 does.
  const Bytes zero = PatternBytes(30, 5);
  const Bytes one = PatternBytes(40, 6);
  ASSERT_TRUE(Send(0, zero));
  ASSERT_TRUE(
      WaitUntil([&] { return TypedServerTestPeer(server).nextSequence(0) == 1; }, kPatienceMs));
  ASSERT_TRUE(Send(0, one));
  ASSERT_TRUE(read.WaitDone());
  EXPECT_EQ(one, read.payload());
}

// The other channel's reader waits on its queue beside the leader and is woken by its filing.
TEST_F(LeadingReadTest, ASecondChannelsReaderIsServedBesideTheLeader) {
  PendingRead leader(&server, 0, 0);
  ASSERT_TRUE(WaitLed());
  PendingRead other(&server, 1, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return SequencedQueueTestPeer::waiting(*TypedServerTestPeer(server).queue(1)) == 1; },
      kPatienceMs));
  const Bytes one = PatternBytes(500, 7);
  ASSERT_TRUE(Send(1, one));
  ASSERT_TRUE(other.WaitDone());
  EXPECT_EQ(one, other.payload());
  EXPECT_FALSE(leader.done());
  EXPECT_TRUE(engine()->CycleLed()) << "the leader stopped leading for the other channel";
  const std::vector<std::thread::id> threads = DataThreads();
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(leader.id(), threads.back()) << "the other channel's frame was not the leader's";
  const Bytes zero = PatternBytes(600, 8);
  ASSERT_TRUE(Send(0, zero));
  ASSERT_TRUE(leader.WaitDone());
  EXPECT_EQ(zero, leader.payload());
}

// A stream on both channels with a reader each; now and then the sender waits until a reader
// leads, so the cycle changes hands in both directions. Every frame arrives once, in order.
TEST_F(LeadingReadTest, FramesKeepTheirOrderAcrossHandOvers) {
  constexpr int kFrames = 3000;
  auto channelOf = [](int i) { return i % 5 == 0 ? 1 : 0; };
  auto payloadOf = [](int i) {
    return PatternBytes(static_cast<std::size_t>((i * 37) % 3000), static_cast<uint32_t>(i));
  };
  std::atomic<int> mismatches[2] = {{0}, {0}};
  std::atomic<int> read[2] = {{0}, {0}};
  std::thread::id readerIds[2];
  auto reader = [&](int channel) {
    readerIds[channel] = std::this_thread::get_id();
    std::vector<unsigned char> destination(static_cast<std::size_t>(DataBlock::kMaxLength));
    int32_t number = 0;
    for (int i = 0; i < kFrames; ++i) {
      if (channelOf(i) != channel) continue;
      int32_t length = -1;
      const KvResult result = server.Read(channel, number++, destination.data(), &length);
      const Bytes expected = payloadOf(i);
      if (result != S_OK || length != static_cast<int32_t>(expected.size()) ||
          !std::equal(expected.begin(), expected.end(), destination.begin())) {
        ++mismatches[channel];
      }
      ++read[channel];
    }
  };
  std::thread channel0(reader, 0);
  std::thread channel1(reader, 1);
  int expectedCount[2] = {0, 0};
  for (int i = 0; i < kFrames; ++i)
    ++expectedCount[channelOf(i)];
  bool sent = true;
  for (int i = 0; i < kFrames && sent; ++i) {
    if (i % 100 == 0) sent = WaitLed();
    if (sent) sent = Send(static_cast<uint8_t>(channelOf(i)), payloadOf(i));
  }
  EXPECT_TRUE(sent);
  const bool finished = WaitUntil(
      [&] { return read[0] == expectedCount[0] && read[1] == expectedCount[1]; }, kPatienceMs);
  if (!finished) {
    ADD_FAILURE() << "readers stuck at " << read[0] << " and " << read[1];
    channel0.detach();
    channel1.detach();
    return;
  }
  channel0.join();
  channel1.join();
  EXPECT_EQ(0, mismatches[0].load());
  EXPECT_EQ(0, mismatches[1].load());
  int byReaders = 0;
  for (const std::thread::id& thread : DataThreads())
    byReaders += thread == readerIds[0] || thread == readerIds[1];
  EXPECT_GT(byReaders, 0) << "no delivery was received by a reader";
}

}  // namespace
}  // namespace kvlink
