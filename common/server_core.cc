#include "common/server_core.h"

namespace kvlink {

using platform::MutexLock;

KvResult ServerCore::StartEngine(uint16_t port, EventCallback callback, void* context) {
  if (CalledOnWorker()) return E_FAIL;
  // The engine refuses to start twice; refusing here keeps its worker away from the server.
  if (engineStarted) return E_FAIL;
  messenger = COstMessenger::Create();
  if (messenger == nullptr) return E_FAIL;
  engine = messenger.get();
  {
    MutexLock hold(&reassemblyLock);
    intakeOpen = true;  // before the engine runs: its first delivery may come at once
  }
  // Registered before the engine accepts, so that no peer is taken in with nobody told.
  messenger->RegisterHandler(callback, context);
  if (messenger->Start(port) < 0) {
    // A failed Start leaves the server as it found it; the engine it made never ran.
    messenger.reset();
    engine = nullptr;
    MutexLock hold(&reassemblyLock);
    intakeOpen = false;
    return E_FAIL;
  }
  engineStarted = true;
  return S_OK;
}

KvResult ServerCore::StopEngine() {
  if (CalledOnWorker()) return E_FAIL;
  // The worker ends while the engine is whole; once it is gone no callback can touch what the
  // server holds.
  if (messenger != nullptr) messenger->Stop();
  messenger.reset();
  engine = nullptr;
  engineStarted = false;
  MutexLock hold(&reassemblyLock);
  intakeOpen = false;
  CloseIntake();
  return S_OK;
}

bool ServerCore::CalledOnWorker() const {
  // A wait for the worker made on the worker itself would never end.
  return engine != nullptr && engine->OnWorkerThread();
}

int32_t ServerCore::OnEngineEvent(ConnectionId id, int32_t event, void* record) {
  if (event == EventConnected) {
    FollowConnection(id);
  } else if (event == EventData) {
    const DataInfo* info = static_cast<DataInfo*>(record);
    return Reassemble(id, info->data, info->length) < 0 ? -1 : 1;
  }
  return 1;
}

void ServerCore::FollowConnection(ConnectionId id) {
  ConnectionId previous = -1;
  {
    MutexLock hold(&reassemblyLock);
    previous = currentConnection;
    currentConnection = id;  // the peer that connected last is followed
    DropHeld();              // bytes of two peers never make one frame
  }
  // Left open and unread, it would keep its slot while its peer's sends still succeed. A slot
  // id that comes back names the new connection, and the old one has ended.
  if (previous >= 0 && previous != id && engine != nullptr) engine->CloseConnection(previous);
}

KvResult ServerCore::Reassemble(ConnectionId id, const unsigned char* data, int32_t length) {
  MutexLock hold(&reassemblyLock);
  if (id != currentConnection) return S_OK;  // a peer no longer followed: ignored, not a failure
  if (!intakeOpen) return E_FAIL;
  return ReadFrames(data, length);
}

}  // namespace kvlink
