// A client's link for tests: the engine's own calls, with the time-out a test sets, the engine
// the client made, how often the client asked for its time-out, and, while a test gives one, a
// stand-in that takes the pieces in place of the engine.
#ifndef KVLINK_TESTING_CLIENT_LINK_H_
#define KVLINK_TESTING_CLIENT_LINK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "common/client_core.h"

namespace kvlink {

// Takes a client's pieces in place of the engine, answered as the engine's gather send answers
// (see ClientLink::SendPiece), with how long it may wait without progress.
class PieceSender {
 public:
  virtual int32_t SendPiece(ConnectionId id, const platform::SendSpan* spans, int32_t count,
                            int32_t timeoutMs, int32_t* written) = 0;

 protected:
  ~PieceSender() = default;
};

namespace testing_support {

class TestClientLink final : public ClientLink {
 public:
  explicit TestClientLink(int32_t timeoutMs = ClientCore::kTimeoutMs) : timeoutMs_(timeoutMs) {}
  TestClientLink(const TestClientLink&) = delete;
  TestClientLink& operator=(const TestClientLink&) = delete;

  // The time-out of the next Connect and of the frames that join the queue from now on.
  void SetTimeoutMs(int32_t timeoutMs) { timeoutMs_ = timeoutMs; }
  // The pieces go to `sender` from the next one on; null gives them back to the engine.
  void UseSender(PieceSender* sender) { sender_ = sender; }
  // The engine of the client's last Open, until the client frees it; null before and after.
  COstMessenger* engine() const { return engine_; }
  // How often the client asked for its time-out: once per Connect and once per frame, as the
  // frame joins the queue, so the count shows frames queued behind a writer that is held.
  int32_t asked() const { return asked_; }

  std::unique_ptr<COstMessenger> MakeEngine() override {
    std::unique_ptr<COstMessenger> made(new (std::nothrow) WatchedEngine(this));
    engine_ = made.get();
    return made;
  }
  int32_t TimeoutMs() override {
    ++asked_;
    return timeoutMs_;
  }
  int32_t ShareSegments(COstMessenger* engine, ConnectionId id, int32_t writeBytes) override {
    // A stand-in has no segments to share: the engine's connection stays as it was.
    return sender_ != nullptr ? 0 : ClientLink::ShareSegments(engine, id, writeBytes);
  }
  int32_t SendPiece(COstMessenger* engine, ConnectionId id, const platform::SendSpan* spans,
                    int32_t count, int32_t timeoutMs, int32_t* written) override {
    PieceSender* const sender = sender_;
    return sender != nullptr ? sender->SendPiece(id, spans, count, timeoutMs, written)
                             : ClientLink::SendPiece(engine, id, spans, count, timeoutMs, written);
  }

 private:
  // The engine itself, which says when it is freed.
  class WatchedEngine final : public COstMessenger {
   public:
    explicit WatchedEngine(TestClientLink* link) : link_(link) {}
    // The worker is stopped before this part of the object goes: it still calls Poll through
    // the object's virtual table, which the base destructor would stop it too late for.
    ~WatchedEngine() override {
      Stop();
      link_->engine_ = nullptr;
    }

   private:
    TestClientLink* const link_;
  };

  std::atomic<int32_t> timeoutMs_;
  std::atomic<PieceSender*> sender_{nullptr};
  std::atomic<COstMessenger*> engine_{nullptr};
  std::atomic<int32_t> asked_{0};
};

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_CLIENT_LINK_H_
