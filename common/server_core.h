// What the typed-frame and plain-frame servers share: the engine, following the peer that
// connected last, and the lock under which a delivery is read. Each server adds its own frame
// rules and what it does with a frame.
#ifndef KVLINK_COMMON_SERVER_CORE_H_
#define KVLINK_COMMON_SERVER_CORE_H_

#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"
#include "common/frame_common.h"
#include "platform/mutex.h"
#include "transport/messenger.h"

namespace kvlink {

class ServerCore {
 public:
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

 protected:
  ServerCore() = default;
  ~ServerCore() = default;

  // Makes the engine and starts it with `callback` and `context` (the server itself). Fails,
  // leaving the server as it was, when called on the worker, while started, or when the engine
  // cannot listen.
  KvResult StartEngine(uint16_t port, EventCallback callback, void* context);
  // Ends the worker, then the engine, then closes the intake (CloseIntake); E_FAIL on the
  // worker, which cannot wait for itself.
  KvResult StopEngine();
  bool CalledOnWorker() const;

  // What an engine callback does with `record`, whose context is this server.
  int32_t OnEngineEvent(ConnectionId id, int32_t event, void* record);
  // The context every event record begins with: the one given at registration.
  static void* ContextOf(void* record) { return *static_cast<void**>(record); }

  // Reads a delivery of the current connection; runs under reassemblyLock while the intake is
  // open. E_FAIL makes the engine close the connection.
  virtual KvResult ReadFrames(const unsigned char* data, int32_t length) = 0;
  // Forgets the unfinished frame; runs under reassemblyLock.
  virtual void DropHeld() = 0;
  // Frees what only deliveries need, once no callback can come; runs under reassemblyLock.
  virtual void CloseIntake() { DropHeld(); }

  std::unique_ptr<COstMessenger> messenger;
  // The same engine for calls made on its worker: cleared only once the engine is gone,
  // whereas `messenger` is already null while the engine is destroyed.
  COstMessenger* engine = nullptr;
  bool engineStarted = false;
  // Deliveries are taken from a successful Start until Stop.
  bool intakeOpen = false;
  platform::RecursiveMutex reassemblyLock;
  ConnectionId currentConnection = -1;

 private:
  // Drops what the previous peer left held and closes that peer's connection.
  void FollowConnection(ConnectionId id);
  KvResult Reassemble(ConnectionId id, const unsigned char* data, int32_t length);
};

}  // namespace kvlink

#endif  // KVLINK_COMMON_SERVER_CORE_H_
