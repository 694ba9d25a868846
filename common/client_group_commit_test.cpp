// Group commit: frames that threads hand to one client while another writes go out together in
// the next gather write, whole and in each thread's order, and each call returns its own
// frame's result, also when a write fails part way, a frame runs out of time while it waits,
// or Disconnect, Close or Connect ends the frames that wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plain/socket_client.h"
#include "testing/bytes.h"
#include "testing/connected_client.h"
#include "testing/loopback.h"
#include "testing/messenger_peer.h"
#include "testing/wire.h"

namespace kvlink {
namespace {

using testing_support::Bytes;
using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::RawPeer;
using testing_support::WaitUntil;

constexpr int kWaitMs = 20000;

using ConnectedClient = testing_support::ConnectedClient<CKvSocketClient>;

// A payload that names its sender and its place in that sender's run.
Bytes Payload(int sender, int sequence, std::size_t size) {
  Bytes payload(size, static_cast<unsigned char>(sequence * 7 + sender));
  payload[0] = static_cast<unsigned char>(sender);
  for (int i = 0; i < 4; ++i)
    payload[1 + i] = static_cast<unsigned char>(sequence >> (8 * i));
  return payload;
}

struct ParsedFrame {
  int sender;
  int sequence;
  Bytes payload;
};

// Splits `bytes` into plain frames; false at the first one that is malformed or cut short.
bool ParsePlainFrames(const Bytes& bytes, std::vector<ParsedFrame>* frames) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < wire::kPlainHeaderSize) return false;
    if (bytes[at] != 0x00 || bytes[at + 1] != 0x05) return false;
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i)
      length = (length << 8) | bytes[at + wire::kPlainPayloadLengthOffset + i];
    const std::size_t end = at + wire::kPlainHeaderSize + length;
    if (end >= bytes.size() || bytes[end] != wire::kTerminator || length < 5) return false;
    ParsedFrame frame;
    frame.payload.assign(bytes.begin() + static_cast<long>(at + wire::kPlainHeaderSize),
                         bytes.begin() + static_cast<long>(end));
    frame.sender = frame.payload[0];
    frame.sequence = 0;
    for (int i = 0; i < 4; ++i)
      frame.sequence |= frame.payload[1 + i] << (8 * i);
    frames->push_back(std::move(frame));
    at = end + 1;
  }
  return true;
}

// Stands in for the engine: records each piece's bytes; a hook runs before each piece (it may
// hold the writer there) and another says what the piece sends (all of it by default).
class GateSender final : public PieceSender {
 public:
  std::function<void(int call)> before;
  std::function<int32_t(int call, int32_t length)> outcome;

  int32_t SendPiece(ConnectionId, const platform::SendSpan* spans, int32_t count,
                    int32_t) override {
    Bytes piece;
    for (int32_t i = 0; i < count; ++i) {
      const unsigned char* data = static_cast<const unsigned char*>(spans[i].data);
      piece.insert(piece.end(), data, data + spans[i].length);
    }
    int call = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      call = static_cast<int>(pieces_.size());
      pieces_.push_back(piece);
    }
    calls_ = call + 1;
    if (before) before(call);
    const int32_t length = static_cast<int32_t>(piece.size());
    return outcome ? outcome(call, length) : length;
  }

  int calls() const { return calls_; }
  std::vector<Bytes> pieces() {
    std::lock_guard<std::mutex> hold(lock_);
    return pieces_;
  }
  // The senders whose frames start in piece `call`.
  std::vector<int> SendersIn(int call) {
    std::vector<ParsedFrame> frames;
    ParsePlainFrames(pieces()[static_cast<std::size_t>(call)], &frames);
    std::vector<int> senders;
    for (const ParsedFrame& frame : frames)
      senders.push_back(frame.sender);
    return senders;
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> pieces_;  // guarded by lock_
  std::atomic<int> calls_{0};
};

// Senders of one frame each: sender 0 first, the writer held in its piece; then the others,
// which wait behind it.
class HeldWriter {
 public:
  HeldWriter(CKvSocketClient* client, int followers, std::size_t payloadSize)
      : client_(client), followers_(followers), payloadSize_(payloadSize) {
    results_ = std::vector<std::atomic<int>>(static_cast<std::size_t>(followers) + 1);
    for (auto& result : results_)
      result = kPending;
  }
  ~HeldWriter() { Join(); }

  // Starts sender 0 and, once it writes, the followers; true once they all wait in the queue
  // (or, without waitForQueue, once they are started).
  bool Start(GateSender* sender, bool waitForQueue = true) {
    threads_.emplace_back([this] { Send(0); });
    if (!WaitUntil([&] { return sender->calls() >= 1; }, kWaitMs)) return false;
    for (int i = 1; i <= followers_; ++i)
      threads_.emplace_back([this, i] { Send(i); });
    if (!waitForQueue) return true;
    return WaitUntil([&] { return client_->core().QueuedForTesting() == followers_; }, kWaitMs);
  }
  void Join() {
    for (std::thread& thread : threads_)
      thread.join();
    threads_.clear();
  }
  bool FollowersDone() const {
    for (std::size_t i = 1; i < results_.size(); ++i)
      if (results_[i] == kPending) return false;
    return true;
  }
  bool AllDone() const { return results_[0] != kPending && FollowersDone(); }
  int result(int sender) const { return results_[static_cast<std::size_t>(sender)]; }

  static constexpr int kPending = 1000;

 private:
  void Send(int sender) {
    const Bytes payload = Payload(sender, 0, payloadSize_);
    results_[static_cast<std::size_t>(sender)] =
        client_->Send(payload.data(), static_cast<int32_t>(payload.size()));
  }

  CKvSocketClient* const client_;
  const int followers_;
  const std::size_t payloadSize_;
  std::vector<std::atomic<int>> results_;
  std::vector<std::thread> threads_;
};

// Whether the writers, once `seen` names them, all have their followers back within kWaitMs.
bool FollowersReturn(const std::atomic<HeldWriter*>& seen) {
  return WaitUntil(
      [&] {
        HeldWriter* writers = seen;
        return writers != nullptr && writers->FollowersDone();
      },
      kWaitMs);
}

// Many threads on one client: every call S_OK, every frame whole, each thread's frames in the
// order it sent them; small frames and ones of several pieces mixed. Against a real peer, and
// against writes that each take longer than a waiting caller's spin (as every send does under
// Wine), where the waiting callers and the leader's refill wait yield their cores between looks.
TEST(GroupCommitTest, ConcurrentSendersAllSucceedAndThePeerSeesEachThreadsFramesInOrder) {
  constexpr int kSenders = 4;
  struct Case {
    const char* name;
    int frames;
    int writeMicroseconds;  // how long each write takes; 0: a real peer reads them
  };
  const Case cases[] = {{"real peer", 300, 0}, {"slow writes", 150, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedClient fixture;
    ASSERT_TRUE(fixture.ok);
    GateSender slowSender;
    slowSender.before = [&](int) {
      std::this_thread::sleep_for(std::chrono::microseconds(c.writeMicroseconds));
    };
    if (c.writeMicroseconds > 0) fixture.client.core().SetPieceSenderForTesting(&slowSender);
    auto sizeOf = [](int sender, int sequence) -> std::size_t {
      if (sequence % 100 == 50) return 1500000 + static_cast<std::size_t>(sender);  // 2 pieces
      return sequence % 2 == 0 ? 16 : 1024;
    };
    std::size_t total = 0;
    for (int s = 0; s < kSenders; ++s)
      for (int q = 0; q < c.frames; ++q)
        total += sizeOf(s, q) + 7;
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int q = 0; q < c.frames; ++q) {
          const Bytes payload = Payload(s, q, sizeOf(s, q));
          if (fixture.client.Send(payload.data(), static_cast<int32_t>(payload.size())) != S_OK)
            ++failures;
        }
      });
    }
    Bytes wire;
    if (c.writeMicroseconds == 0) wire = fixture.peer->Receive(total, 60000);
    for (std::thread& thread : senders)
      thread.join();
    if (c.writeMicroseconds > 0) {
      fixture.client.core().SetPieceSenderForTesting(nullptr);
      for (const Bytes& piece : slowSender.pieces())
        wire.insert(wire.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(total, wire.size());
    std::vector<ParsedFrame> frames;
    ASSERT_TRUE(ParsePlainFrames(wire, &frames)) << "a frame is torn or interleaved";
    ASSERT_EQ(static_cast<std::size_t>(kSenders * c.frames), frames.size());
    std::vector<int> next(kSenders, 0);
    for (const ParsedFrame& frame : frames) {
      ASSERT_LT(frame.sender, kSenders);
      ASSERT_EQ(next[static_cast<std::size_t>(frame.sender)], frame.sequence)
          << "sender " << frame.sender << "'s frames out of order";
      EXPECT_EQ(Payload(frame.sender, frame.sequence, sizeOf(frame.sender, frame.sequence)),
                frame.payload);
      ++next[static_cast<std::size_t>(frame.sender)];
    }
  }
}

// The frames that waited while one was written go out in one piece, and all succeed.
TEST(GroupCommitTest, FramesThatWaitedGoOutInOneGatherWrite) {
  ConnectedClient fixture;
  ASSERT_TRUE(fixture.ok);
  GateSender sender;
  std::atomic<bool> release{false};
  sender.before = [&](int call) {
    if (call == 0) WaitUntil([&] { return release.load(); }, kWaitMs);
  };
  fixture.client.core().SetPieceSenderForTesting(&sender);
  {
    HeldWriter writers(&fixture.client, 3, 1024);
    const bool queued = writers.Start(&sender);
    release = true;
    writers.Join();
    ASSERT_TRUE(queued);
    for (int i = 0; i <= 3; ++i)
      EXPECT_EQ(S_OK, writers.result(i)) << "sender " << i;
  }
  fixture.client.core().SetPieceSenderForTesting(nullptr);
  ASSERT_EQ(2, sender.calls());
  EXPECT_EQ(std::vector<int>{0}, sender.SendersIn(0));
  std::vector<int> batch = sender.SendersIn(1);
  EXPECT_EQ((std::multiset<int>{1, 2, 3}), std::multiset<int>(batch.begin(), batch.end()));
}

// A write fails part way while seven frames wait: one gather write takes five of them (15 of
// the 16 spans), which fail, except those wholly out before a short write; the two behind are
// not sent and fail; the frame before succeeded; every call returns; the connection is closed.
TEST(GroupCommitTest, AFailingWriteInTheMiddleFailsItsFramesAndThoseBehindIt) {
  constexpr int kFrameSize = 16 + 7;
  struct Case {
    const char* name;
    int32_t secondPiece;  // what the batch's write sends: -1, or a short count
    int wholeBeforeTheCut;
  };
  const Case cases[] = {
      {"the write fails", -1, 0},
      {"the write is short, then fails", 2 * kFrameSize + 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedClient fixture;
    ASSERT_TRUE(fixture.ok);
    const ConnectionId id = fixture.client.core().connection();
    GateSender sender;
    std::atomic<bool> release{false};
    sender.before = [&](int call) {
      if (call == 0) WaitUntil([&] { return release.load(); }, kWaitMs);
    };
    sender.outcome = [&](int call, int32_t length) {
      if (call == 0) return length;
      return call == 1 ? c.secondPiece : -1;
    };
    fixture.client.core().SetPieceSenderForTesting(&sender);
    HeldWriter writers(&fixture.client, 7, 16);
    const bool queued = writers.Start(&sender);
    release = true;
    const bool returned = WaitUntil([&] { return writers.AllDone(); }, kWaitMs);
    if (!returned) fixture.client.Disconnect();
    writers.Join();
    fixture.client.core().SetPieceSenderForTesting(nullptr);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(returned) << "a call stayed blocked";

    EXPECT_EQ(S_OK, writers.result(0));
    ASSERT_GE(sender.calls(), 2);
    const std::vector<int> batch = sender.SendersIn(1);
    ASSERT_EQ(5u, batch.size()) << "one gather write takes five frames of three spans";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const int expected = static_cast<int>(i) < c.wholeBeforeTheCut ? S_OK : E_FAIL;
      EXPECT_EQ(expected, writers.result(batch[i])) << "frame " << i << " of the batch";
    }
    // The frames queued behind the batch fail, and none of their bytes was handed over.
    std::set<int> written(batch.begin(), batch.end());
    written.insert(0);
    Bytes handed;
    for (const Bytes& piece : sender.pieces())
      handed.insert(handed.end(), piece.begin(), piece.end());
    int behind = 0;
    for (int s = 1; s <= 7; ++s) {
      if (written.count(s) != 0) continue;
      ++behind;
      EXPECT_EQ(E_FAIL, writers.result(s)) << "sender " << s << " queued behind the failure";
      const Bytes frame = wire::PlainFrame(Payload(s, 0, 16));
      EXPECT_EQ(handed.end(), std::search(handed.begin(), handed.end(), frame.begin(), frame.end()))
          << "sender " << s << "'s frame, queued behind the failure, was handed over";
    }
    EXPECT_EQ(2, behind);
    MessengerTestPeer engine(fixture.client.core().engine());
    EXPECT_FALSE(engine.hasOutgoing(id)) << "the torn batch's connection stayed open";
  }
}

// A frame whose time-out passes while it waits for another's write fails unsent, without
// waiting for that write; the connection stays, as nothing of it went out.
TEST(GroupCommitTest, AWaitingFrameOutOfTimeFailsUnsentAndAtItsOwnDeadline) {
  ConnectedClient fixture(300);
  ASSERT_TRUE(fixture.ok);
  GateSender sender;
  std::atomic<HeldWriter*> writersSeen{nullptr};
  std::atomic<bool> heldUntilTheFollowerReturned{false};
  sender.before = [&](int call) {
    if (call != 0) return;
    heldUntilTheFollowerReturned = FollowersReturn(writersSeen);
  };
  fixture.client.core().SetPieceSenderForTesting(&sender);
  {
    HeldWriter writers(&fixture.client, 1, 16);
    writersSeen = &writers;
    // The follower may already have timed out of the queue; only its start is waited for.
    EXPECT_TRUE(writers.Start(&sender, false));
    writers.Join();
    EXPECT_TRUE(heldUntilTheFollowerReturned) << "the follower waited for the writer";
    EXPECT_EQ(S_OK, writers.result(0));
    EXPECT_EQ(E_FAIL, writers.result(1));
  }
  EXPECT_EQ(1, sender.calls()) << "the frame out of time was handed over";
  const Bytes payload = Payload(2, 0, 16);
  EXPECT_EQ(S_OK, fixture.client.Send(payload.data(), 16)) << "the connection went";
  fixture.client.core().SetPieceSenderForTesting(nullptr);
  EXPECT_EQ(2, sender.calls());
}

// Disconnect, Close and Connect from another thread end the frames that wait, at once, while a
// write is still under way; none of them is handed over, and each keeps its own result.
TEST(GroupCommitTest, DisconnectCloseOrConnectEndsTheFramesThatWait) {
  struct Case {
    const char* name;
    KvResult (*end)(CKvSocketClient* client);
  };
  const Case cases[] = {
      {"Disconnect", [](CKvSocketClient* client) { return client->Disconnect(); }},
      {"Close", [](CKvSocketClient* client) { return client->Close(); }},
      {"Connect", [](CKvSocketClient* client) { return client->Connect(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frames that outlast the gate's wait by far: only the end can end them in time.
    ConnectedClient fixture(3 * kWaitMs);
    ASSERT_TRUE(fixture.ok);
    GateSender sender;
    std::atomic<HeldWriter*> writersSeen{nullptr};
    std::atomic<bool> endStarted{false};
    std::atomic<bool> heldUntilTheFollowersReturned{false};
    sender.before = [&](int call) {
      if (call != 0) return;
      WaitUntil([&] { return endStarted.load(); }, kWaitMs);
      heldUntilTheFollowersReturned = FollowersReturn(writersSeen);
    };
    fixture.client.core().SetPieceSenderForTesting(&sender);
    std::atomic<KvResult> ended{HeldWriter::kPending};
    {
      HeldWriter writers(&fixture.client, 3, 16);
      writersSeen = &writers;
      const bool queued = writers.Start(&sender);
      std::thread ender([&] {
        endStarted = true;
        ended = c.end(&fixture.client);
      });
      ender.join();
      writers.Join();
      ASSERT_TRUE(queued);
      EXPECT_TRUE(heldUntilTheFollowersReturned) << "the waiting frames outlived the write";
      for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(E_FAIL, writers.result(i)) << "sender " << i;
    }
    EXPECT_EQ(S_OK, ended.load());
    EXPECT_EQ(1, sender.calls()) << "a frame that waited was handed over";
    fixture.client.core().SetPieceSenderForTesting(nullptr);
  }
}

}  // namespace
}  // namespace kvlink
