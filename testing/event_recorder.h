// Test-only helpers for the messenger's tests: an EventCallback that records every event with
// the engine state it saw while it ran, and loopback peer checks.
#ifndef KVLINK_TESTING_EVENT_RECORDER_H_
#define KVLINK_TESTING_EVENT_RECORDER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "transport/messenger.h"
#include "testing/messenger_peer.h"

namespace kvlink {

struct RecordedEvent {
  ConnectionId id = -1;
  int32_t code = 0;
  void* context = nullptr;
  std::string address;              // EventConnected
  int32_t port = -1;                // EventConnected
  std::vector<unsigned char> data;  // EventData
  int32_t errorCode = -1;           // EventError, EventWouldBlock, EventClosed
  std::thread::id thread;
  // Seen from inside the callback.
  bool slotConnected = false;
  bool slotSocketValid = false;
  int32_t acceptedCount = -1;
  bool outgoingPresent = false;
  int32_t sendResult = 0;  // Send of one byte to a slot that just closed; 0 otherwise
};

class EventRecorder {
 public:
  explicit EventRecorder(COstMessenger* messenger) : messenger_(messenger), peer_(messenger) {}
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Give this with the recorder as context.
  static int32_t Callback(ConnectionId id, int32_t code, void* record) {
    RecordedEvent event;
    event.id = id;
    event.code = code;
    event.thread = std::this_thread::get_id();
    if (code == EventConnected) {
      const ConnectInfo* info = static_cast<const ConnectInfo*>(record);
      event.context = info->context;
      event.address = info->address;
      event.port = info->port;
    } else if (code == EventData) {
      const DataInfo* info = static_cast<const DataInfo*>(record);
      event.context = info->context;
      event.data.assign(info->data, info->data + info->length);
    } else {
      const ErrorInfo* info = static_cast<const ErrorInfo*>(record);
      event.context = info->context;
      event.errorCode = info->errorCode;
    }
    EventRecorder* self = static_cast<EventRecorder*>(event.context);
    self->Observe(&event);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->events_.push_back(std::move(event));
    return 1;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_.size();
  }
  // The first event with this id and code, waiting up to timeoutMs for it.
  std::optional<RecordedEvent> WaitFor(ConnectionId id, int32_t code, int timeoutMs = 10000) {
    return WaitForMatch([&](const RecordedEvent& e) { return e.id == id && e.code == code; },
                        timeoutMs);
  }
  // The first EventConnected from this peer port, waiting for it.
  std::optional<RecordedEvent> WaitForConnectedPort(int32_t port, int timeoutMs = 10000) {
    return WaitForMatch(
        [&](const RecordedEvent& e) { return e.code == EventConnected && e.port == port; },
        timeoutMs);
  }
  // The first event that ends connection `id` (EventClosed or EventError), waiting for it.
  std::optional<RecordedEvent> WaitForEnd(ConnectionId id, int timeoutMs = 10000) {
    return WaitForMatch(
        [&](const RecordedEvent& e) {
          return e.id == id && (e.code == EventClosed || e.code == EventError);
        },
        timeoutMs);
  }
  // Every byte EventData brought for `id`, in arrival order.
  std::vector<unsigned char> DataFor(ConnectionId id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<unsigned char> bytes;
    for (const RecordedEvent& e : events_) {
      if (e.id == id && e.code == EventData)
        bytes.insert(bytes.end(), e.data.begin(), e.data.end());
    }
    return bytes;
  }
  // How many bytes EventData brought for `id`.
  std::size_t DataSize(ConnectionId id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const RecordedEvent& e : events_)
      n += (e.id == id && e.code == EventData) ? e.data.size() : 0;
    return n;
  }
  std::size_t CountOf(ConnectionId id, int32_t code) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t n = 0;
    for (const RecordedEvent& e : events_)
      n += (e.id == id && e.code == code) ? 1 : 0;
    return n;
  }

 private:
  using Match = std::function<bool(const RecordedEvent&)>;

  std::optional<RecordedEvent> Find(const Match& match) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const RecordedEvent& e : events_) {
      if (match(e)) return e;
    }
    return std::nullopt;
  }
  std::optional<RecordedEvent> WaitForMatch(const Match& match, int timeoutMs) const {
    std::optional<RecordedEvent> found;
    testing_support::WaitUntil(
        [&] {
          found = Find(match);
          return found.has_value();
        },
        timeoutMs);
    return found;
  }

  void Observe(RecordedEvent* event) {
    event->acceptedCount = peer_.acceptedCount();
    event->outgoingPresent = peer_.hasOutgoing(event->id);
    if (const auto slot = peer_.slot(event->id)) {
      event->slotConnected = slot->connected;
      event->slotSocketValid = slot->socket != platform::kInvalidSocket;
      if (event->code == EventClosed || event->code == EventError) {
        event->sendResult = messenger_->Send(event->id, "x", 1, 1000);
      }
    }
  }

  COstMessenger* const messenger_;
  MessengerTestPeer peer_;
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// A messenger with its recorder and peer; the worker is stopped before the recorder goes.
struct RecordedMessenger {
  COstMessenger messenger;
  MessengerTestPeer peer{&messenger};
  EventRecorder recorder{&messenger};

  RecordedMessenger() = default;
  ~RecordedMessenger() { messenger.Stop(); }
  RecordedMessenger(const RecordedMessenger&) = delete;
  RecordedMessenger& operator=(const RecordedMessenger&) = delete;
};

// Starts listening on a test port, trying the next while another program holds one. Returns
// the port, or 0 when no start succeeded.
inline uint16_t StartOnFreePort(COstMessenger* messenger) {
  return testing_support::StartOnTestPort(
      [messenger](uint16_t port) { return messenger->Start(port) == 1; });
}

// True when the peer's connection reads end-of-stream (an orderly close) within timeoutMs.
inline bool SeesEndOfStream(testing_support::RawPeer* peer, int timeoutMs = 10000) {
  platform::PollEntry entry{peer->socket(), platform::kReadable, 0};
  if (platform::WaitForReadiness(&entry, 1, timeoutMs) <= 0) return false;
  unsigned char byte = 0;
  return platform::Receive(peer->socket(), &byte, 1) == 0;
}

// True when nothing, not even a close, arrives at the peer for quietMs.
inline bool StaysQuiet(testing_support::RawPeer* peer, int quietMs) {
  platform::PollEntry entry{peer->socket(), platform::kReadable, 0};
  return platform::WaitForReadiness(&entry, 1, quietMs) == 0;
}

}  // namespace kvlink

#endif  // KVLINK_TESTING_EVENT_RECORDER_H_
