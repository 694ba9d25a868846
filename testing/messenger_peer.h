// Test-only view of a messenger's private state. Every read takes both engine locks (in the
// engine's order), so it is safe from the test thread and from inside a callback alike.
#ifndef KVLINK_TESTING_MESSENGER_PEER_H_
#define KVLINK_TESTING_MESSENGER_PEER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/mutex.h"
#include "transport/messenger.h"

namespace kvlink {

class MessengerTestPeer {
 public:
  explicit MessengerTestPeer(COstMessenger* messenger) : messenger_(messenger) {}

  int32_t lastError() const {
    Locked hold(messenger_);
    return messenger_->lastError;
  }
  bool started() const {
    Locked hold(messenger_);
    return messenger_->started;
  }
  bool blockingMode() const {
    Locked hold(messenger_);
    return messenger_->blockingMode;
  }
  bool listening() const {
    Locked hold(messenger_);
    return messenger_->listenSocket != platform::kInvalidSocket;
  }
  int32_t acceptedCount() const { return acceptedCount(messenger_); }
  // For views of the servers, which hold their engine by pointer.
  static int32_t acceptedCount(COstMessenger* messenger) {
    Locked hold(messenger);
    return messenger->acceptedCount;
  }
  // Counts from now on the receives of the messenger's slots that put bytes straight into an
  // owner's receive target: each slot's callback is wrapped by one that counts EventDataInto
  // and hands every event on. Call it after the owner registered its slots (its Start).
  static void CountDirectReceives(COstMessenger* messenger) {
    Locked hold(messenger);
    std::lock_guard<std::mutex> guard(DirectCounts().lock);
    for (auto& entry : messenger->slots) {
      ListenSlot& slot = entry.second;
      if (slot.callback == &CountingCallback) continue;
      DirectCounts().wrapped[slot.context] = Wrapped{slot.callback, messenger, 0};
      slot.callback = &CountingCallback;
    }
  }
  // The receives CountDirectReceives counted for the messenger so far.
  static int64_t DirectReceives(const COstMessenger* messenger) {
    std::lock_guard<std::mutex> guard(DirectCounts().lock);
    int64_t count = 0;
    for (const auto& entry : DirectCounts().wrapped) {
      if (entry.second.engine == messenger) count += entry.second.directReceives;
    }
    return count;
  }
  std::size_t slotCount() const {
    Locked hold(messenger_);
    return messenger_->slots.size();
  }
  // A copy of the slot's record, or nothing when no such slot exists.
  std::optional<ListenSlot> slot(ConnectionId id) const {
    Locked hold(messenger_);
    auto found = messenger_->slots.find(id);
    if (found == messenger_->slots.end()) return std::nullopt;
    return found->second;
  }
  bool hasOutgoing(ConnectionId id) const {
    Locked hold(messenger_);
    return messenger_->outgoing.count(id) == 1;
  }
  // A copy of the outgoing record, or nothing when no such record exists.
  std::optional<OutgoingConnection> outgoing(ConnectionId id) const {
    Locked hold(messenger_);
    auto found = messenger_->outgoing.find(id);
    if (found == messenger_->outgoing.end()) return std::nullopt;
    return found->second;
  }
  bool hasReceiveBuffer() const {
    Locked hold(messenger_);
    return messenger_->receiveBuffer != nullptr;
  }
  // Gives every slot this callback, keeping its context: a test sees the events the owner would.
  void SetSlotCallbacks(EventCallback callback) {
    Locked hold(messenger_);
    for (auto& entry : messenger_->slots)
      entry.second.callback = callback;
  }
  std::size_t outgoingCount() const {
    Locked hold(messenger_);
    return messenger_->outgoing.size();
  }

  // Counts one more thread inside the cycle's wait, as a leader taken back may stay there at a
  // low priority, until EndHeldWait.
  void BeginHeldWait() {
    platform::MutexLock guard(&messenger_->waitGuard);
    messenger_->waitingCycles |= COstMessenger::kLeaderWaits;
  }
  void EndHeldWait() { messenger_->LeaveWait(COstMessenger::kLeaderWaits); }

 private:
  // A slot callback that CountDirectReceives wrapped, by the slots' context.
  struct Wrapped {
    EventCallback callback;
    const COstMessenger* engine;
    int64_t directReceives;
  };
  struct WrappedCallbacks {
    std::mutex lock;
    std::map<void*, Wrapped> wrapped;  // guarded by lock
  };
  static WrappedCallbacks& DirectCounts() {
    static WrappedCallbacks counts;
    return counts;
  }
  // Every event record begins with the slot's context, which names the wrapped callback.
  static int32_t CountingCallback(ConnectionId id, int32_t event, void* record) {
    EventCallback callback = nullptr;
    {
      std::lock_guard<std::mutex> guard(DirectCounts().lock);
      Wrapped& wrapped = DirectCounts().wrapped.at(*static_cast<void**>(record));
      if (event == EventDataInto) ++wrapped.directReceives;
      callback = wrapped.callback;
    }
    return callback(id, event, record);
  }

  class Locked {
   public:
    explicit Locked(COstMessenger* messenger)
        : state_(&messenger->stateLock), thread_(&messenger->threadLock) {}

   private:
    platform::MutexLock state_;
    platform::MutexLock thread_;
  };

  COstMessenger* const messenger_;
};

}  // namespace kvlink

#endif  // KVLINK_TESTING_MESSENGER_PEER_H_
