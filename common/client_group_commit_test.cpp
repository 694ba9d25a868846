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
#include <string>
#include <thread>
#include <utility>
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

// Stands in for the engine: records each piece's bytes, span count, window and end; a hook
// runs before each piece (it may hold the writer there) and another says what the piece sends
// (all of it by default) and, for a failure, how much went out before it.
class GateSender final : public PieceSender {
 public:
  std::function<void(int call)> before;
  std::function<int32_t(int call, int32_t length, int32_t* written)> outcome;

  int32_t SendPiece(ConnectionId, const platform::SendSpan* spans, int32_t count, int32_t timeoutMs,
                    int32_t* written) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      spanCounts_.push_back(count);
      windows_.push_back(timeoutMs);
    }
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
    const int32_t result = outcome ? outcome(call, length, written) : length;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ends_.push_back(std::chrono::steady_clock::now());
    }
    return result;
  }

  // Holds the writer in the first piece until Release; `later`, when given, runs before each
  // piece after it.
  void HoldFirstPiece(std::function<void(int call)> later = nullptr) {
    before = [this, later](int call) {
      if (call == 0) {
        WaitUntil([this] { return released_.load(); }, kWaitMs);
      } else if (later) {
        later(call);
      }
    };
  }
  void Release() { released_ = true; }

  int calls() const { return calls_; }
  std::vector<Bytes> pieces() {
    std::lock_guard<std::mutex> hold(lock_);
    return pieces_;
  }
  std::vector<int32_t> spanCounts() {
    std::lock_guard<std::mutex> hold(lock_);
    return spanCounts_;
  }
  std::vector<int32_t> windows() {
    std::lock_guard<std::mutex> hold(lock_);
    return windows_;
  }
  std::vector<std::chrono::steady_clock::time_point> ends() {
    std::lock_guard<std::mutex> hold(lock_);
    return ends_;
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
  std::vector<Bytes> pieces_;                                // guarded by lock_
  std::vector<int32_t> spanCounts_;                          // guarded by lock_
  std::vector<int32_t> windows_;                             // guarded by lock_
  std::vector<std::chrono::steady_clock::time_point> ends_;  // guarded by lock_
  std::atomic<int> calls_{0};
  std::atomic<bool> released_{false};
};

// Senders of one frame each: sender 0 first, the writer held in its piece; then the others,
// which wait behind it.
class HeldWriter {
 public:
  HeldWriter(ConnectedClient* fixture, int followers, std::size_t payloadSize)
      : HeldWriter(fixture,
                   std::vector<std::size_t>(static_cast<std::size_t>(followers) + 1, payloadSize)) {
  }
  // Sender i sends a payload of sizes[i] bytes; those below 5 carry no name, only bytes of i.
  HeldWriter(ConnectedClient* fixture, std::vector<std::size_t> sizes)
      : client_(&fixture->client),
        link_(&fixture->link),
        followers_(static_cast<int>(sizes.size()) - 1),
        sizes_(std::move(sizes)) {
    results_ = std::vector<std::atomic<int>>(sizes_.size());
    returned_ = std::vector<std::atomic<int64_t>>(sizes_.size());
    for (auto& result : results_)
      result = kPending;
  }
  ~HeldWriter() { Join(); }

  // Starts sender 0 and, once it writes, the followers; true once they all wait in the queue
  // (or, without waitForQueue, once they are started).
  bool Start(GateSender* sender, bool waitForQueue = true) {
    const int32_t before = link_->asked();
    threads_.emplace_back([this] { Send(0); });
    if (!WaitUntil([&] { return sender->calls() >= 1; }, kWaitMs)) return false;
    for (int i = 1; i <= followers_; ++i)
      threads_.emplace_back([this, i] { Send(i); });
    if (!waitForQueue) return true;
    return WaitUntil([&] { return Queued(before) == followers_; }, kWaitMs);
  }
  // As Start, but each follower is queued before the next starts, so the queue holds them in
  // order; before(i), when given, runs before follower i starts.
  bool StartInOrder(GateSender* sender, const std::function<void(int)>& before = nullptr) {
    const int32_t asked = link_->asked();
    threads_.emplace_back([this] { Send(0); });
    if (!WaitUntil([&] { return sender->calls() >= 1; }, kWaitMs)) return false;
    for (int i = 1; i <= followers_; ++i) {
      if (before) before(i);
      threads_.emplace_back([this, i] { Send(i); });
      if (!WaitUntil([&] { return Queued(asked) == i; }, kWaitMs)) {
        return false;
      }
    }
    return true;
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
  std::chrono::steady_clock::time_point returned(int sender) const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(returned_[static_cast<std::size_t>(sender)].load()));
  }
  Bytes PayloadOf(int sender) const {
    const std::size_t size = sizes_[static_cast<std::size_t>(sender)];
    return size < 5 ? Bytes(size, static_cast<unsigned char>(sender)) : Payload(sender, 0, size);
  }

  static constexpr int kPending = 1000;

 private:
  void Send(int sender) {
    const Bytes payload = PayloadOf(sender);
    const int result = client_->Send(payload.data(), static_cast<int32_t>(payload.size()));
    returned_[static_cast<std::size_t>(sender)] =
        std::chrono::steady_clock::now().time_since_epoch().count();
    results_[static_cast<std::size_t>(sender)] = result;
  }

  // The followers queued behind sender 0, whose writer is held, since the link's count stood
  // at `asked`: each frame asks for its time-out as it joins the queue.
  int Queued(int32_t asked) const { return link_->asked() - asked - 1; }

  CKvSocketClient* const client_;
  const testing_support::TestClientLink* const link_;
  const int followers_;
  const std::vector<std::size_t> sizes_;
  std::vector<std::atomic<int>> results_;
  std::vector<std::atomic<int64_t>> returned_;
  std::vector<std::thread> threads_;
};

enum class Wait { kJoin, kUntilAllReturn };

// Lets the held writer go, joins every sender and takes the stand-in out of the link; fails
// if the followers did not all queue or, with Wait::kUntilAllReturn, if a call was still
// blocked after kWaitMs (Disconnect then ends it, so the test fails rather than hangs).
::testing::AssertionResult ReleaseAndJoin(ConnectedClient* fixture, GateSender* sender,
                                          HeldWriter* writers, bool queued, Wait wait) {
  sender->Release();
  bool returned = true;
  if (wait == Wait::kUntilAllReturn) {
    returned = WaitUntil([&] { return writers->AllDone(); }, kWaitMs);
    if (!returned) fixture->client.Disconnect();
  }
  writers->Join();
  fixture->link.UseSender(nullptr);
  if (!queued) return ::testing::AssertionFailure() << "the followers did not all queue";
  if (!returned) return ::testing::AssertionFailure() << "a call stayed blocked";
  return ::testing::AssertionSuccess();
}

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
    if (c.writeMicroseconds > 0) fixture.link.UseSender(&slowSender);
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
      fixture.link.UseSender(nullptr);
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
  sender.HoldFirstPiece();
  fixture.link.UseSender(&sender);
  {
    HeldWriter writers(&fixture, 3, 1024);
    const bool queued = writers.Start(&sender);
    ASSERT_TRUE(ReleaseAndJoin(&fixture, &sender, &writers, queued, Wait::kJoin));
    for (int i = 0; i <= 3; ++i)
      EXPECT_EQ(S_OK, writers.result(i)) << "sender " << i;
  }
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
    sender.HoldFirstPiece();
    sender.outcome = [&](int call, int32_t length, int32_t*) {
      if (call == 0) return length;
      return call == 1 ? c.secondPiece : -1;
    };
    fixture.link.UseSender(&sender);
    HeldWriter writers(&fixture, 7, 16);
    const bool queued = writers.Start(&sender);
    ASSERT_TRUE(ReleaseAndJoin(&fixture, &sender, &writers, queued, Wait::kUntilAllReturn));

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
    MessengerTestPeer engine(fixture.link.engine());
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
  fixture.link.UseSender(&sender);
  {
    HeldWriter writers(&fixture, 1, 16);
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
  fixture.link.UseSender(nullptr);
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
    fixture.link.UseSender(&sender);
    std::atomic<KvResult> ended{HeldWriter::kPending};
    {
      HeldWriter writers(&fixture, 3, 16);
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
    fixture.link.UseSender(nullptr);
  }
}

// A batch write that fails reports the bytes that went out before the failure, and each frame
// wholly among them succeeds, while the frame it cut and those behind fail: for a cut at every
// frame boundary and inside every frame, whether the engine fails with an error, a close from
// another thread cancels it, or a short write comes before the failure.
TEST(GroupCommitTest, AFailedWriteSucceedsForEveryFrameWhollyWrittenBeforeIt) {
  // Five followers of three spans each fill one gather write; a sixth waits behind it.
  const std::vector<std::size_t> sizes = {16, 16, 32, 48, 64, 80, 16};
  constexpr int kInBatch = 5;
  std::vector<int32_t> ends;  // where each frame of the batch ends in its write
  for (int i = 1; i <= kInBatch; ++i)
    ends.push_back((ends.empty() ? 0 : ends.back()) + static_cast<int32_t>(sizes[i] + 7));
  std::vector<int32_t> cuts = {0};
  for (const int32_t end : ends) {
    const int32_t start = cuts.back();
    cuts.push_back(start + 1);  // just inside
    cuts.push_back(end - 1);    // the frame's last byte left behind
    cuts.push_back(end);        // exactly at the boundary
  }
  enum class Kind { kError, kCancel, kShortThenError };
  const std::pair<Kind, const char*> kinds[] = {{Kind::kError, "error"},
                                                {Kind::kCancel, "cancelled by Disconnect"},
                                                {Kind::kShortThenError, "short write, then error"}};
  for (const auto& kind : kinds) {
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      const int32_t cut = k == 0 ? 0 : cuts[k];
      SCOPED_TRACE(std::string(kind.second) + ", cut at " + std::to_string(cut));
      ConnectedClient fixture;
      ASSERT_TRUE(fixture.ok);
      GateSender sender;
      sender.HoldFirstPiece();
      sender.outcome = [&](int call, int32_t length, int32_t* written) -> int32_t {
        if (call == 0) return length;
        if (kind.first == Kind::kShortThenError && call == 1 && cut > 0) return cut;
        if (kind.first == Kind::kCancel) fixture.client.Disconnect();
        *written = kind.first == Kind::kShortThenError ? 0 : cut;
        return -1;
      };
      fixture.link.UseSender(&sender);
      HeldWriter writers(&fixture, sizes);
      const bool queued = writers.StartInOrder(&sender);
      ASSERT_TRUE(ReleaseAndJoin(&fixture, &sender, &writers, queued, Wait::kUntilAllReturn));
      EXPECT_EQ(S_OK, writers.result(0));
      ASSERT_GE(sender.calls(), 2);
      ASSERT_EQ((std::vector<int>{1, 2, 3, 4, 5}), sender.SendersIn(1));
      for (int i = 1; i <= kInBatch; ++i) {
        const bool whole = ends[static_cast<std::size_t>(i - 1)] <= cut;
        EXPECT_EQ(whole ? S_OK : E_FAIL, writers.result(i))
            << "frame " << i << " ends at " << ends[static_cast<std::size_t>(i - 1)];
      }
      EXPECT_EQ(E_FAIL, writers.result(kInBatch + 1)) << "the frame queued behind the batch";
      EXPECT_EQ(kind.first == Kind::kShortThenError && cut > 0 ? 3 : 2, sender.calls())
          << "the frame queued behind the batch was handed over";
    }
  }
}

// Against a real peer that stops reading, Disconnect ends a batch part way: the frames that
// went wholly into the socket arrive, and exactly those returned S_OK.
TEST(GroupCommitTest, WhenDisconnectEndsABatchTheFramesThatArriveAreThoseReportedSent) {
  constexpr int kSenders = 6;
  constexpr std::size_t kSize = 100000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ConnectedClient fixture(60000);
    ASSERT_TRUE(fixture.ok);
    std::atomic<int> sent{0};
    std::vector<std::vector<int>> results(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int q = 0;; ++q) {
          const Bytes payload = Payload(s, q, kSize);
          const KvResult result =
              fixture.client.Send(payload.data(), static_cast<int32_t>(payload.size()));
          results[static_cast<std::size_t>(s)].push_back(result);
          if (result != S_OK) return;
          ++sent;
        }
      });
    }
    // The peer reads nothing: once no frame has gone out for a while, every sender waits.
    for (int seen = -1; sent != seen;) {
      seen = sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(S_OK, fixture.client.Disconnect());
    for (std::thread& thread : senders)
      thread.join();
    // The close sends what the socket holds, then ends the stream.
    const Bytes wire = fixture.peer->ReceiveUntilQuiet(2000);
    std::set<std::pair<int, int>> arrived;
    std::size_t at = 0;
    while (wire.size() - at >= kSize + 7) {
      std::vector<ParsedFrame> frames;
      const Bytes one(wire.begin() + static_cast<long>(at),
                      wire.begin() + static_cast<long>(at + kSize + 7));
      ASSERT_TRUE(ParsePlainFrames(one, &frames)) << "a frame arrived torn at " << at;
      ASSERT_EQ(1u, frames.size());
      EXPECT_EQ(Payload(frames[0].sender, frames[0].sequence, kSize), frames[0].payload);
      arrived.insert({frames[0].sender, frames[0].sequence});
      at += kSize + 7;
    }
    std::set<std::pair<int, int>> reported;
    for (int s = 0; s < kSenders; ++s) {
      const std::vector<int>& mine = results[static_cast<std::size_t>(s)];
      ASSERT_FALSE(mine.empty());
      EXPECT_EQ(E_FAIL, mine.back());
      for (std::size_t q = 0; q < mine.size(); ++q)
        if (mine[q] == S_OK) reported.insert({s, static_cast<int>(q)});
    }
    EXPECT_EQ(reported, arrived) << reported.size() << " frames S_OK, " << arrived.size()
                                 << " arrived whole";
  }
}

// The leader of a batch returns once that batch is written; the frames that queued behind it
// are written by their own callers, each batch led by the oldest waiting one. Every call
// returns within moments of the write that holds its frame, though each later write takes 1 s.
TEST(GroupCommitTest, ACallReturnsOnceTheWriteHoldingItsFrameIsDone) {
  constexpr int kFollowers = 15;  // three batches of five frames of three spans
  constexpr int kWriteMs = 1000;
  ConnectedClient fixture;
  ASSERT_TRUE(fixture.ok);
  GateSender sender;
  sender.HoldFirstPiece(
      [&](int) { std::this_thread::sleep_for(std::chrono::milliseconds(kWriteMs)); });
  fixture.link.UseSender(&sender);
  HeldWriter writers(&fixture, kFollowers, 16);
  const bool queued = writers.Start(&sender);
  ASSERT_TRUE(ReleaseAndJoin(&fixture, &sender, &writers, queued, Wait::kJoin));
  ASSERT_EQ(4, sender.calls());
  const std::vector<std::chrono::steady_clock::time_point> ends = sender.ends();
  int seen = 0;
  for (int call = 0; call < sender.calls(); ++call) {
    for (const int s : sender.SendersIn(call)) {
      ++seen;
      EXPECT_EQ(S_OK, writers.result(s)) << "sender " << s;
      const auto late = writers.returned(s) - ends[static_cast<std::size_t>(call)];
      EXPECT_LT(late, std::chrono::milliseconds(kWriteMs * 3 / 4))
          << "sender " << s << ", whose frame went out in write " << call << ", returned "
          << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms after it";
    }
  }
  EXPECT_EQ(kFollowers + 1, seen);
}

// Frames of two spans (an empty payload) and of three mixed in the queue: no write is handed
// more spans than one gather write takes, every frame goes out whole and in queue order.
TEST(GroupCommitTest, MixedEmptyAndNonEmptyFramesNeverTakeMoreSpansThanAGatherWrite) {
  const std::vector<std::vector<std::size_t>> queues = {
      {16, 16, 16, 16, 16, 0, 0, 16},           // 15 spans, then a frame of two
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 16},          // eight of two fill it exactly
      {16, 0, 16, 0, 16, 0, 16, 0, 16, 0, 16},  // alternating
      {0, 16, 16, 16, 16, 16, 0, 0},            // two, then fifteen
  };
  for (const std::vector<std::size_t>& followers : queues) {
    SCOPED_TRACE(::testing::PrintToString(followers));
    ConnectedClient fixture;
    ASSERT_TRUE(fixture.ok);
    GateSender sender;
    sender.HoldFirstPiece();
    fixture.link.UseSender(&sender);
    std::vector<std::size_t> sizes = {16};
    sizes.insert(sizes.end(), followers.begin(), followers.end());
    HeldWriter writers(&fixture, sizes);
    const bool queued = writers.StartInOrder(&sender);
    ASSERT_TRUE(ReleaseAndJoin(&fixture, &sender, &writers, queued, Wait::kJoin));
    for (std::size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(S_OK, writers.result(static_cast<int>(i))) << "sender " << i;
    for (const int32_t count : sender.spanCounts())
      EXPECT_LE(count, platform::kMaxSendSpans);
    Bytes expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const Bytes frame = wire::PlainFrame(writers.PayloadOf(static_cast<int>(i)));
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    Bytes handed;
    for (const Bytes& piece : sender.pieces())
      handed.insert(handed.end(), piece.begin(), piece.end());
    EXPECT_EQ(expected, handed);
    EXPECT_LT(sender.calls(), static_cast<int>(sizes.size())) << "the frames were not batched";
  }
}

// A batch's write may wait without progress no longer than the frame, among those not wholly
// written, whose time-out runs out first: a batch of a short and a long time-out fails at the
// short one, in either order; once the short one is out, the long one bounds the rest.
TEST(GroupCommitTest, ABatchWriteIsBoundedByTheEarliestTimeOutAmongItsFrames) {
  constexpr int32_t kShortMs = 2000;
  constexpr int32_t kLongMs = 120000;
  struct Case {
    const char* name;
    int32_t first;
    int32_t second;
    bool firstGoesOut;  // the write takes the first frame whole, then the rest at once
  };
  const Case cases[] = {
      {"short, then long", kShortMs, kLongMs, false},
      {"long, then short", kLongMs, kShortMs, false},
      {"short out, then long", kShortMs, kLongMs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedClient fixture(kLongMs);
    ASSERT_TRUE(fixture.ok);
    const int32_t firstFrame = 16 + 7;
    GateSender sender;
    sender.HoldFirstPiece();
    sender.outcome = [&](int call, int32_t length, int32_t*) -> int32_t {
      if (call == 0) return length;
      if (c.firstGoesOut) return call == 1 ? firstFrame : length;
      // A peer that takes nothing: the engine waits the window it was given, then reports 0.
      const std::vector<int32_t> windows = sender.windows();
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min(windows.back(), 3 * kShortMs)));
      return 0;
    };
    fixture.link.UseSender(&sender);
    HeldWriter writers(&fixture, 2, 16);
    const bool queued = writers.StartInOrder(
        &sender, [&](int i) { fixture.link.SetTimeoutMs(i == 1 ? c.first : c.second); });
    const auto released = std::chrono::steady_clock::now();
    ASSERT_TRUE(ReleaseAndJoin(&fixture, &sender, &writers, queued, Wait::kJoin));
    const std::vector<int32_t> windows = sender.windows();
    ASSERT_GE(windows.size(), 2u);
    ASSERT_EQ((std::vector<int>{1, 2}), sender.SendersIn(1)) << "the two frames share a write";
    if (c.firstGoesOut) {
      EXPECT_EQ(S_OK, writers.result(1));
      EXPECT_EQ(S_OK, writers.result(2));
      ASSERT_EQ(3u, windows.size());
      EXPECT_LE(windows[1], kShortMs);
      EXPECT_GT(windows[2], kShortMs) << "a frame wholly out still bounded the write";
      continue;
    }
    EXPECT_LE(windows[1], kShortMs);
    EXPECT_EQ(E_FAIL, writers.result(1));
    EXPECT_EQ(E_FAIL, writers.result(2));
    EXPECT_LT(writers.returned(1) - released, std::chrono::milliseconds(kShortMs + 3000))
        << "the write outlived the earliest time-out";
  }
}

// Callers that come straight back after their batch, each with its next frame, are gathered
// into the next batch: in a run of four threads on one client, most writes hold several
// frames. Without the wait for them a write holds one frame, or two by chance. The wait is for
// threads that run: rounds repeat while the machine keeps them from running, and a machine
// that never runs two senders at once is reported, not failed.
TEST(GroupCommitTest, CallersThatComeStraightBackAreGatheredIntoTheNextBatch) {
  constexpr int kSenders = 4;
  constexpr int kFrames = 100;
  constexpr int kRounds = 30;
  // A lock held across the refill window leaves at most a few percent of the writes shared;
  // a sound client shares a quarter or more natively, and a loaded machine only a bit less.
  constexpr double kShared = 0.10;
  double best = 0;
  for (int round = 0; round < kRounds && best < kShared; ++round) {
    ConnectedClient fixture;
    ASSERT_TRUE(fixture.ok);
    GateSender sender;
    fixture.link.UseSender(&sender);
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int q = 0; q < kFrames; ++q) {
          const Bytes payload = Payload(s, q, 16);
          if (fixture.client.Send(payload.data(), 16) != S_OK) ++failures;
        }
      });
    }
    for (std::thread& thread : senders)
      thread.join();
    fixture.link.UseSender(nullptr);
    ASSERT_EQ(0, failures.load());
    int shared = 0;
    for (int call = 0; call < sender.calls(); ++call)
      if (sender.SendersIn(call).size() > 1) ++shared;
    best = std::max(best, static_cast<double>(shared) / sender.calls());
  }
  if (best < 0.01) GTEST_SKIP() << "no two senders ran at once in " << kRounds << " rounds";
#if defined(_WIN32)
  // Under Wine every socket call is a round trip to the wineserver, so on a loaded machine an
  // answered caller often comes back after the refill window: the native run holds the line.
  if (best < kShared) GTEST_SKIP() << "at best " << best * 100 << " % of the writes were shared";
#endif
  EXPECT_GE(best, kShared) << "at best " << best * 100
                           << " % of the writes held more than one frame";
}

}  // namespace
}  // namespace kvlink
