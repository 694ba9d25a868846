// What the typed-frame and plain-frame servers share: the engine, following the peer that
// connected last, and the lock under which a delivery is read. A server holds one as a member
// and adds its own frame rules and what it does with a frame: ReadFrames, DropHeld and
// CloseIntake, which the core calls under reassemblyLock.
#ifndef KVLINK_COMMON_SERVER_CORE_H_
#define KVLINK_COMMON_SERVER_CORE_H_

#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"
#include "common/frame_common.h"
#include "platform/mutex.h"
#include "transport/messenger.h"

namespace kvlink {

template <typename Server>
class ServerCore {
 public:
  explicit ServerCore(Server* server) : server_(server) {}
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Makes the engine and starts it with the server as the callback's context. Fails, leaving
  // the server as it was, when called on the worker, while started, or when the engine cannot
  // listen.
  KvResult Start(uint16_t port);
  // Ends the worker, then the engine, then closes the intake; E_FAIL on the worker, which
  // cannot wait for itself.
  KvResult Stop();
  // Whether Start would be refused before it touches anything.
  bool Refused() const { return CalledOnWorker() || engineStarted_; }

  // The engine's callback; every event record begins with the server as its context.
  static int32_t HandleEngineEvent(ConnectionId id, int32_t event, void* record);

  std::unique_ptr<COstMessenger> messenger;
  platform::RecursiveMutex reassemblyLock;
  ConnectionId currentConnection = -1;

 private:
  bool CalledOnWorker() const;
  // Drops what the previous peer left held and closes that peer's connection.
  void FollowConnection(ConnectionId id);
  KvResult Reassemble(ConnectionId id, const unsigned char* data, int32_t length);

  Server* const server_;
  // The same engine for calls made on its worker: cleared only once the engine is gone,
  // whereas `messenger` is already null while the engine is destroyed.
  COstMessenger* engine_ = nullptr;
  bool engineStarted_ = false;
  // Deliveries are taken from a successful Start until Stop.
  bool intakeOpen_ = false;
};

template <typename Server>
KvResult ServerCore<Server>::Start(uint16_t port) {
  // The engine refuses to start twice; refusing here keeps its worker away from the server.
  if (Refused()) return E_FAIL;
  messenger = COstMessenger::Create();
  if (messenger == nullptr) return E_FAIL;
  engine_ = messenger.get();
  {
    platform::MutexLock hold(&reassemblyLock);
    intakeOpen_ = true;  // before the engine runs: its first delivery may come at once
  }
  // Registered before the engine accepts, so that no peer is taken in with nobody told.
  messenger->RegisterHandler(&Server::HandleEngineEvent, server_);
  if (messenger->Start(port) < 0) {
    // The engine made here never ran.
    messenger.reset();
    engine_ = nullptr;
    platform::MutexLock hold(&reassemblyLock);
    intakeOpen_ = false;
    return E_FAIL;
  }
  engineStarted_ = true;
  return S_OK;
}

template <typename Server>
KvResult ServerCore<Server>::Stop() {
  if (CalledOnWorker()) return E_FAIL;
  // The worker ends while the engine is whole; once it is gone no callback can touch what the
  // server holds.
  if (messenger != nullptr) messenger->Stop();
  messenger.reset();
  engine_ = nullptr;
  engineStarted_ = false;
  platform::MutexLock hold(&reassemblyLock);
  intakeOpen_ = false;
  server_->CloseIntake();
  return S_OK;
}

template <typename Server>
bool ServerCore<Server>::CalledOnWorker() const {
  // A wait for the worker made on the worker itself would never end.
  return engine_ != nullptr && engine_->OnWorkerThread();
}

template <typename Server>
int32_t ServerCore<Server>::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  ServerCore& core = static_cast<Server*>(*static_cast<void**>(record))->core_;
  if (event == EventConnected) {
    core.FollowConnection(id);
  } else if (event == EventData) {
    const DataInfo* info = static_cast<DataInfo*>(record);
    return core.Reassemble(id, info->data, info->length) < 0 ? -1 : 1;
  }
  return 1;
}

template <typename Server>
void ServerCore<Server>::FollowConnection(ConnectionId id) {
  ConnectionId previous = -1;
  {
    platform::MutexLock hold(&reassemblyLock);
    previous = currentConnection;
    currentConnection = id;  // the peer that connected last is followed
    server_->DropHeld();     // bytes of two peers never make one frame
  }
  // Left open and unread, it would keep its slot while its peer's sends still succeed. A slot
  // id that comes back names the new connection, and the old one has ended.
  if (previous >= 0 && previous != id && engine_ != nullptr) engine_->CloseConnection(previous);
}

template <typename Server>
KvResult ServerCore<Server>::Reassemble(ConnectionId id, const unsigned char* data,
                                        int32_t length) {
  platform::MutexLock hold(&reassemblyLock);
  if (id != currentConnection) return S_OK;  // a peer no longer followed: ignored, not a failure
  if (!intakeOpen_) return E_FAIL;
  return server_->ReadFrames(data, length);
}

}  // namespace kvlink

#endif  // KVLINK_COMMON_SERVER_CORE_H_
