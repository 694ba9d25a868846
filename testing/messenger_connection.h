// One connection of a running messenger with a raw peer at its other end, in either of the
// engine's tables, for the transport tests.
#ifndef KVLINK_TESTING_MESSENGER_CONNECTION_H_
#define KVLINK_TESTING_MESSENGER_CONNECTION_H_

#include <gtest/gtest.h>

#include <memory>

#include "platform/socket.h"
#include "testing/event_recorder.h"
#include "testing/loopback.h"
#include "transport/messenger.h"

namespace kvlink {

// Which table the connection under test lives in.
enum class Side { kSlot, kOutgoing };

inline const char* SideName(Side side) {
  return side == Side::kSlot ? "Slot" : "Outgoing";
}

// A slot is a peer's connection to the started messenger; an outgoing record is the
// messenger's connection to `listener`.
struct MessengerConnection {
  testing_support::LoopbackListener listener;
  RecordedMessenger engine;
  ConnectionId id = -1;
  std::unique_ptr<testing_support::RawPeer> remote;

  MessengerConnection() = default;
  MessengerConnection(const MessengerConnection&) = delete;
  MessengerConnection& operator=(const MessengerConnection&) = delete;

  // Starts the messenger and sets up `id` and `remote`; the failure names the step that failed.
  ::testing::AssertionResult Open(Side side) {
    constexpr int kTimeoutMs = 10000;
    if (side == Side::kSlot) {
      const uint16_t port = StartOnFreePort(&engine.messenger);
      if (port == 0) return ::testing::AssertionFailure() << "the messenger started on no port";
      engine.messenger.RegisterHandler(EventRecorder::Callback, &engine.recorder);
      remote = std::make_unique<testing_support::RawPeer>();
      if (!remote->Connect(port)) {
        return ::testing::AssertionFailure() << "the peer could not connect to " << port;
      }
      id = 0;
      if (!engine.recorder.WaitFor(id, EventConnected).has_value()) {
        return ::testing::AssertionFailure() << "no EventConnected for slot 0";
      }
      return ::testing::AssertionSuccess();
    }
    if (!listener.ok()) return ::testing::AssertionFailure() << "the listener did not listen";
    if (engine.messenger.Start(0) != 1) {
      return ::testing::AssertionFailure() << "the messenger did not start";
    }
    id = engine.messenger.Connect(testing_support::kLoopback, listener.port(),
                                  EventRecorder::Callback, &engine.recorder, kTimeoutMs);
    if (id < 0) return ::testing::AssertionFailure() << "Connect returned " << id;
    const platform::SocketHandle accepted = listener.AcceptWithin(kTimeoutMs);
    if (accepted == platform::kInvalidSocket) {
      return ::testing::AssertionFailure() << "the listener accepted no connection";
    }
    remote = std::make_unique<testing_support::RawPeer>(accepted);
    return ::testing::AssertionSuccess();
  }
};

}  // namespace kvlink

#endif  // KVLINK_TESTING_MESSENGER_CONNECTION_H_
