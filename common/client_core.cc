// See docs/internals.md, Group commit.
#include "common/client_core.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/event.h"
#include "platform/thread.h"

namespace kvlink {

// A frame handed to SendFrame, on its caller's stack until it is finished.
struct ClientCore::PendingFrame {
  const platform::SendSpan* parts = nullptr;
  int32_t count = 0;
  int32_t size = 0;
  // The client's time-out when the call began: how long the frame may wait while the
  // connection moves no byte.
  int32_t timeoutMs = 0;
  Clock::time_point called;
  PendingFrame* next = nullptr;     // guarded by queueLock_
  platform::Event* wake = nullptr;  // set when the frame is finished or handed the lead
  bool queued = false;              // guarded by queueLock_
  bool lead = false;                // guarded by queueLock_
  bool finished = false;            // guarded by queueLock_
  KvResult result = E_FAIL;         // guarded by queueLock_
  // Set with finished or lead, so that a spinning caller sees them without the lock.
  std::atomic<bool> settled{false};
};

int32_t ClientCore::ClientEventCallback(ConnectionId id, int32_t event, void* record) {
  if (event == EventClosed || event == EventError) {
    const ClientCore* client = static_cast<ClientCore*>(static_cast<ErrorInfo*>(record)->context);
    if (client->trace_.on()) client->TraceEnded(id, static_cast<ErrorInfo*>(record)->errorCode);
  }
  if (event == EventConnected) {
    ClientCore* client = static_cast<ClientCore*>(static_cast<ConnectInfo*>(record)->context);
    client->connected = true;
  }
  return 1;  // data from the server is dropped; closures leave `connected` set
}

namespace {

// The engine's own calls, for the clients the factories make.
class EngineLink final : public ClientLink {};

// The spans that cover bytes [offset, offset + length) of the frame made of `parts`.
int32_t CutPiece(const platform::SendSpan* parts, int32_t count, int32_t offset, int32_t length,
                 platform::SendSpan* piece) {
  int32_t pieceCount = 0;
  int32_t partStart = 0;
  for (int32_t i = 0; i < count && length > 0; ++i) {
    const int32_t partEnd = partStart + parts[i].length;
    if (offset < partEnd) {
      const int32_t skip = offset - partStart;
      const int32_t taken = std::min(length, parts[i].length - skip);
      piece[pieceCount++] =
          platform::SendSpan{static_cast<const unsigned char*>(parts[i].data) + skip, taken};
      offset += taken;
      length -= taken;
    }
    partStart = partEnd;
  }
  return pieceCount;
}

}  // namespace

ClientLink& ClientLink::Engine() {
  static EngineLink link;
  return link;
}

std::unique_ptr<COstMessenger> ClientLink::MakeEngine() {
  return COstMessenger::Create();
}

int32_t ClientLink::ShareSegments(COstMessenger* engine, ConnectionId id, int32_t writeBytes) {
  return engine->ShareSegments(id, writeBytes);
}

int32_t ClientLink::SendPiece(COstMessenger* engine, ConnectionId id,
                              const platform::SendSpan* spans, int32_t count, int32_t timeoutMs,
                              int32_t* written) {
  return engine->SendGather(id, spans, count, timeoutMs, written);
}

KvResult ClientCore::Open(const char* address, uint16_t port) {
  if (address == nullptr) return E_FAIL;
  platform::MutexLock hold(&sendLock_);
  if (messenger == nullptr) {
    std::unique_ptr<COstMessenger> made = link_.MakeEngine();
    if (made == nullptr) return E_FAIL;
    // The worker only notes the connect and drops what the server sends.
    made->SetWorkerStackBytes(COstMessenger::kLibraryWorkerStackBytes);
    made->SetTracer(&trace_);
    platform::MutexLock engine(&engineLock_);
    messenger = std::move(made);
  }
  std::string previousAddress;
  try {
    previousAddress = serverAddress;
    serverAddress = address;
  } catch (...) {
    return E_FAIL;
  }
  const uint16_t previousPort = serverPort;
  serverPort = port;
  if (engineStarted_) return S_OK;  // the running engine serves the new address
  if (messenger->Start(0) < 0) {
    // Nothing changes: the engine could not start (no wake-up signal, say).
    serverAddress.swap(previousAddress);
    serverPort = previousPort;
    return E_FAIL;
  }
  engineStarted_ = true;
  return S_OK;
}

KvResult ClientCore::Connect() {
  {
    // Frames handed over for the previous connection end with it, before a write under way.
    platform::MutexLock queue(&queueLock_);
    FailQueuedLocked();
  }
  platform::MutexLock hold(&sendLock_);
  {
    platform::MutexLock queue(&queueLock_);
    FailQueuedLocked();
  }
  if (messenger == nullptr) return E_FAIL;
  // The client refers to one connection only; an earlier one would stay open unreferenced.
  const ConnectionId previous = connectionId;
  if (previous > 0) messenger->CloseConnection(previous);
  // Widened without sign: the upper half, a local port to bind, stays 0.
  const int32_t id = messenger->Connect(serverAddress.c_str(), uint32_t{serverPort},
                                        &ClientCore::ClientEventCallback, this, link_.TimeoutMs());
  if (id < 0) return E_FAIL;
  KVLINK_TRACE_EVENT(trace_, "client.connected", "connection=%d", id);
  connectionId = id;
  return S_OK;
}

KvResult ClientCore::Disconnect() {
  const ConnectionId id = connectionId;
  if (id <= 0) return S_OK;
  {
    platform::MutexLock queue(&queueLock_);
    FailQueuedLocked();
  }
  // Not sendLock_: the engine's close ends a frame in progress instead of waiting for it.
  platform::MutexLock engine(&engineLock_);
  COstMessenger* const running = EngineUnderEngineLock();
  if (running == nullptr) return E_FAIL;
  KVLINK_TRACE_EVENT(trace_, "client.disconnected", "connection=%d", id);
  return running->CloseConnection(id) > 0 ? S_OK : E_FAIL;
}

void ClientCore::Close() {
  {
    // The engine's Stop makes a frame in progress fail, so sendLock_ is free soon after.
    platform::MutexLock engine(&engineLock_);
    COstMessenger* const running = EngineUnderEngineLock();
    if (running != nullptr) running->Stop();
  }
  {
    platform::MutexLock queue(&queueLock_);
    FailQueuedLocked();
  }
  platform::MutexLock hold(&sendLock_);
  {
    // Frames handed over while the writer ended are not sent either.
    platform::MutexLock queue(&queueLock_);
    FailQueuedLocked();
  }
  platform::MutexLock engine(&engineLock_);
  serverAddress.clear();
  if (messenger != nullptr) {
    messenger->Stop();
    messenger.reset();
  }
  if (engineStarted_) KVLINK_TRACE_EVENT(trace_, "client.closed", "%s", "");
  engineStarted_ = false;
}

void ClientCore::FinishLocked(PendingFrame* frame, KvResult result) {
  frame->finished = true;
  frame->result = result;
  frame->settled.store(true, std::memory_order_release);
  if (frame->wake != nullptr) frame->wake->Set();
}

bool ClientCore::KeepSpinning(int round, Clock::time_point end) const {
  platform::CpuRelax();
  if (round % 64 != 0) return true;
  if (slowWrites_.load(std::memory_order_relaxed)) platform::YieldThread();
  return Clock::now() < end;
}

void ClientCore::SpinUntilSettled(const PendingFrame* frame) const {
  const Clock::time_point end = Clock::now() + std::chrono::microseconds(kSpinMicroseconds);
  for (int round = 1; !frame->settled.load(std::memory_order_acquire); ++round) {
    if (!KeepSpinning(round, end)) return;
  }
}

void ClientCore::FailQueuedLocked() {
  bool leadEnded = false;
  while (queueHead_ != nullptr) {
    PendingFrame* frame = queueHead_;
    queueHead_ = frame->next;
    frame->queued = false;
    leadEnded = leadEnded || frame->lead;
    FinishLocked(frame, E_FAIL);
  }
  queueTail_ = nullptr;
  queued_ = 0;
  // A frame handed the lead had not begun: the next frame leads at once.
  if (leadEnded) leading_ = false;
}

KvResult ClientCore::SendFrame(const platform::SendSpan* parts, int32_t count) {
  if (count < 0 || count > kMaxFrameParts) return E_FAIL;
  int64_t frameSize = 0;
  for (int32_t i = 0; i < count; ++i)
    frameSize += parts[i].length;
  if (frameSize > kMaxFrameSize) return E_FAIL;
  PendingFrame frame;
  frame.parts = parts;
  frame.count = count;
  frame.size = static_cast<int32_t>(frameSize);
  frame.called = Clock::now();
  // Made only by a caller whose frame is not settled within its spin; it outlives the wait,
  // since the leader may set it until the frame is finished.
  platform::Event wake;
  queueLock_.Lock();
  JoinQueueLocked(&frame);
  // The bytes are the caller's until its call returns, so it waits for the leader's verdict.
  if (!AwaitTurnLocked(&frame, &wake)) {
    queueLock_.Unlock();
    return E_FAIL;
  }
  const bool lead = !frame.finished;
  queueLock_.Unlock();
  if (lead) LeadBatch(&frame);
  // The leader, this thread or another, finished the frame before giving up the lock.
  platform::MutexLock queue(&queueLock_);
  return frame.result;
}

void ClientCore::JoinQueueLocked(PendingFrame* frame) {
  frame->timeoutMs = link_.TimeoutMs();
  if (!leading_) {
    // No writer: this caller leads, and its frame heads the empty queue.
    leading_ = true;
    frame->lead = true;
  }
  frame->queued = true;
  if (queueTail_ != nullptr) {
    queueTail_->next = frame;
  } else {
    queueHead_ = frame;
  }
  queueTail_ = frame;
  ++queued_;
}

bool ClientCore::AwaitTurnLocked(PendingFrame* frame, platform::Event* wake) {
  bool spun = false;
  while (!frame->finished && !frame->lead) {
    int waitMs = platform::kWaitForever;
    if (frame->queued && frame->timeoutMs > 0) {
      const int64_t leftMs =
          std::chrono::ceil<std::chrono::milliseconds>(StallDeadline(*frame) - Clock::now())
              .count();
      if (leftMs <= 0) {
        // The connection moved nothing for its time-out before any leader took it: it fails
        // unsent.
        UnlinkLocked(frame);
        return false;
      }
      waitMs = static_cast<int>(std::min<int64_t>(leftMs, frame->timeoutMs));
    }
    queueLock_.Unlock();
    if (!spun) {
      // A batch is written in microseconds: spinning that long spares a sleep and a wake-up.
      spun = true;
      SpinUntilSettled(frame);
    } else if (wake->IsValid()) {
      wake->Wait(waitMs);
    } else {
      platform::SleepMilliseconds(1);  // no event could be made: look again shortly
    }
    queueLock_.Lock();
    if (spun && frame->wake == nullptr && !frame->settled.load(std::memory_order_relaxed) &&
        wake->Create(platform::ResetMode::kAuto)) {
      frame->wake = wake;
    }
  }
  return true;
}

void ClientCore::UnlinkLocked(PendingFrame* frame) {
  PendingFrame** link = &queueHead_;
  PendingFrame* previous = nullptr;
  while (*link != frame) {
    previous = *link;
    link = &(*link)->next;
  }
  *link = frame->next;
  if (queueTail_ == frame) queueTail_ = previous;
  frame->queued = false;
  --queued_;
}

void ClientCore::LeadBatch(PendingFrame* self) {
  platform::MutexLock hold(&sendLock_);
  platform::MutexLock queue(&queueLock_);
  // Disconnect, Close or Connect failed the queue, this frame too, while it waited here.
  if (self->finished) return;
  // The leader's frame heads the queue, so this batch finishes it, sent or out of time.
  WriteBatchLocked();
  if (queueHead_ == nullptr) {
    leading_ = false;
    return;
  }
  // The frames that came meanwhile are not this caller's to wait for: the lead passes to the
  // oldest of them, whose caller writes the next batch.
  queueHead_->lead = true;
  queueHead_->settled.store(true, std::memory_order_release);
  if (queueHead_->wake != nullptr) queueHead_->wake->Set();
}

void ClientCore::AwaitRefillLocked() {
  const int32_t wanted = lastBatchFrames_;
  if (wanted < 2 || queued_.load(std::memory_order_relaxed) >= wanted) return;
  const Clock::duration window = std::min<Clock::duration>(
      std::max<Clock::duration>(std::chrono::microseconds(kRefillMicroseconds), lastWriteTime_ / 2),
      std::chrono::microseconds(kRefillMaxMicroseconds));
  const Clock::time_point end = lastBatchEnd_ + window;
  if (Clock::now() >= end) return;
  queueLock_.Unlock();
  for (int round = 1; queued_.load(std::memory_order_relaxed) < wanted; ++round) {
    if (!KeepSpinning(round, end)) break;
  }
  queueLock_.Lock();
}

// Whole frames from the head of the queue, as many as one gather write takes.
struct ClientCore::Batch {
  static constexpr int32_t kMaxFrames = platform::kMaxSendSpans;
  PendingFrame* frames[kMaxFrames];
  int32_t count = 0;
  // The frames' parts, when they share one piece; a lone frame goes from its own.
  platform::SendSpan spans[platform::kMaxSendSpans];
  int32_t spanCount = 0;
  int32_t total = 0;
};

void ClientCore::WriteBatchLocked() {
  AwaitRefillLocked();
  Batch batch;
  const Clock::time_point start = Clock::now();
  TakeBatchLocked(&batch, start);
  if (batch.count == 0) return;
  // The write goes without the queue lock, so that more frames can queue meanwhile.
  queueLock_.Unlock();
  KvResult result = S_OK;
  const int32_t sent = WriteBatch(batch, &result);
  queueLock_.Lock();
  FinishBatchLocked(batch, result, sent);
  NoteWriteLocked(batch.count, start);
  // The connection is closed behind a torn frame: the frames queued behind it are not sent.
  if (result != S_OK) FailQueuedLocked();
}

void ClientCore::TakeBatchLocked(Batch* batch, Clock::time_point now) {
  while (queueHead_ != nullptr) {
    PendingFrame* frame = queueHead_;
    const bool expired = frame->timeoutMs > 0 && now >= StallDeadline(*frame);
    if (!expired && batch->count == Batch::kMaxFrames) break;
    if (!expired && batch->count > 0) {
      // Frames join the head's batch only whole and within one piece.
      int32_t frameSpans = 0;
      for (int32_t i = 0; i < frame->count; ++i)
        frameSpans += frame->parts[i].length > 0 ? 1 : 0;
      if (frame->size > kMaxPiece - batch->total ||
          frameSpans > platform::kMaxSendSpans - batch->spanCount ||
          batch->frames[0]->size > kMaxPiece) {
        break;
      }
    }
    UnlinkLocked(frame);
    if (expired) {
      // Its time-out passed with nothing moving before it was started: it fails unsent.
      FinishLocked(frame, E_FAIL);
      continue;
    }
    batch->frames[batch->count++] = frame;
    batch->total += frame->size;
    for (int32_t i = 0; i < frame->count && frame->size <= kMaxPiece; ++i) {
      if (frame->parts[i].length > 0) batch->spans[batch->spanCount++] = frame->parts[i];
    }
  }
}

int32_t ClientCore::WriteBatch(const Batch& batch, KvResult* result) {
  if (messenger == nullptr) {
    *result = E_FAIL;
    return 0;
  }
  if (!connected) return batch.total;  // never connected: nothing is sent
  // One frame goes out from its own parts, exactly as a lone caller's always has.
  const PendingFrame& first = *batch.frames[0];
  bool failed = false;
  const int32_t sent = batch.count == 1 ? WriteFrames(first.parts, first.count, batch, &failed)
                                        : WriteFrames(batch.spans, batch.spanCount, batch, &failed);
  if (failed) *result = E_FAIL;
  return sent;
}

void ClientCore::FinishBatchLocked(const Batch& batch, KvResult result, int32_t sent) {
  // Frames wholly out before a failure arrived whole; the rest of the batch failed.
  int64_t end = 0;
  for (int32_t i = 0; i < batch.count; ++i) {
    end += batch.frames[i]->size;
    FinishLocked(batch.frames[i], result == S_OK || end <= sent ? S_OK : E_FAIL);
  }
}

void ClientCore::NoteWriteLocked(int32_t frames, Clock::time_point start) {
  lastBatchFrames_ = frames;
  lastBatchEnd_ = Clock::now();
  lastWriteTime_ = lastBatchEnd_ - start;
  // A few writes in a row decide, so that one write held up by the scheduler changes nothing.
  const bool slow = lastWriteTime_ > std::chrono::microseconds(kSpinMicroseconds);
  writeStreak_ = slow ? std::min(std::max(writeStreak_, 0) + 1, kWriteStreak)
                      : std::max(std::min(writeStreak_, 0) - 1, -kWriteStreak);
  if (std::abs(writeStreak_) == kWriteStreak &&
      slowWrites_.load(std::memory_order_relaxed) != slow) {
    slowWrites_.store(slow, std::memory_order_relaxed);
  }
}

ClientCore::Clock::time_point ClientCore::LastProgress() const {
  return Clock::time_point(Clock::duration(lastProgress_.load(std::memory_order_relaxed)));
}

void ClientCore::NoteProgress(Clock::time_point at) {
  lastProgress_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

ClientCore::Clock::time_point ClientCore::StallDeadline(const PendingFrame& frame) const {
  return std::max(frame.called, LastProgress()) + std::chrono::milliseconds(frame.timeoutMs);
}

bool ClientCore::PieceWindow(const Batch& batch, int32_t offset, Clock::time_point start,
                             int32_t* window, int32_t* longest) const {
  Clock::time_point earliest = Clock::time_point::max();
  bool instant = false;
  *longest = -1;
  int64_t end = 0;
  for (int32_t i = 0; i < batch.count; ++i) {
    const PendingFrame& frame = *batch.frames[i];
    end += frame.size;
    if (end <= offset || frame.timeoutMs < 0) continue;  // wholly out, or no limit
    if (frame.timeoutMs == 0) instant = true;
    earliest = std::min(earliest, StallDeadline(frame));
    *longest = std::max(*longest, frame.timeoutMs);
  }
  *window = instant ? 0 : -1;
  if (instant || *longest <= 0) return true;
  // Rounded up, so that a fresh frame hands over its full time-out.
  const int64_t leftMs = std::chrono::ceil<std::chrono::milliseconds>(earliest - start).count();
  if (leftMs <= 0) return false;
  *window = static_cast<int32_t>(std::min<int64_t>(leftMs, *longest));
  return true;
}

int32_t ClientCore::WriteFrames(const platform::SendSpan* parts, int32_t count, const Batch& batch,
                                bool* failed) {
  const int32_t total = batch.total;
  // Small frames share segments while the connection backs up; a frame into a drained queue
  // goes out at once.
  if (--writesToShareLook_ <= 0) {
    writesToShareLook_ = link_.ShareSegments(messenger.get(), connectionId, total);
  }
  int32_t offset = 0;
  while (offset < total) {
    const ConnectionId id = connectionId;
    const Clock::time_point start = Clock::now();
    int32_t window = -1;
    int32_t longest = -1;
    if (!PieceWindow(batch, offset, start, &window, &longest)) {
      // Out of time part way: the receiver would misread everything behind a torn frame.
      KVLINK_TRACE_EVENT(trace_, "frame.torn",
                         "connection=%d why=timed-out after-ms=%d sent=%d of=%d", id, longest,
                         offset, total);
      return TearFrame(id, offset, failed);
    }
    const int32_t piece = std::min(total - offset, kMaxPiece);
    platform::SendSpan spans[platform::kMaxSendSpans];
    const int32_t spanCount = CutPiece(parts, count, offset, piece, spans);
    int32_t moved = 0;
    const int32_t sent = link_.SendPiece(messenger.get(), id, spans, spanCount, window, &moved);
    if (sent <= 0) {
      // A failure still names the bytes that went out before it: the frames wholly among them
      // arrive. The receiver would misread everything behind the torn one, so the connection
      // goes.
      if (sent < 0) offset += std::max(0, std::min(moved, piece));
      KVLINK_TRACE_EVENT(trace_, "frame.torn", "connection=%d why=send-failed sent=%d of=%d", id,
                         offset, total);
      return TearFrame(id, offset, failed);
    }
    offset += sent;
    // A whole piece moved its last byte just now. A short one means the engine waited its
    // window after its last byte, which was thus no later than that and no earlier than the
    // call.
    const Clock::time_point done = Clock::now();
    NoteProgress(sent == piece || window <= 0
                     ? done
                     : std::max(start, done - std::chrono::milliseconds(window)));
  }
  return offset;
}

int32_t ClientCore::TearFrame(ConnectionId id, int32_t sent, bool* failed) {
  messenger->CloseConnection(id);
  *failed = true;
  return sent;
}

void ClientCore::TraceEnded(ConnectionId id, int32_t error) const {
  if (error != 0) {
    KVLINK_TRACE_EVENT(trace_, "client.connection-ended", "connection=%d why=reset reason=\"%s\"",
                       id, trace::Reason(error).c_str());
  } else {
    KVLINK_TRACE_EVENT(trace_, "client.connection-ended", "connection=%d why=ended", id);
  }
}

}  // namespace kvlink
