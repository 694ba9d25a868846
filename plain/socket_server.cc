#include "plain/socket_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "boundary/factory.h"
#include "plain/plain_frame.h"

namespace kvlink {

using platform::MutexLock;

namespace {

// A C host fills the handler's table by hand, so the object carries no C++ type information
// for UBSan's vptr check to compare; the call through the table is the contract.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
int32_t
CallOnMessage(MessageHandler* handler, int32_t length, const unsigned char* payload) {
  return handler->OnMessage(length, payload);
}

// Moves up to `wanted` delivered bytes behind the held ones.
void Take(unsigned char* buffer, int32_t& heldBytes, const unsigned char*& data, int32_t& length,
          int32_t wanted) {
  const int32_t taken = std::min(length, wanted);
  std::memcpy(buffer + heldBytes, data, static_cast<std::size_t>(taken));
  heldBytes += taken;
  data += taken;
  length -= taken;
}

}  // namespace

KvResult KVLINK_CALL CKvSocketServer::Start(void* /*reserved*/, uint16_t port,
                                            MessageHandler* newHandler) {
  if (CalledOnWorker()) return E_FAIL;
  // The engine refuses to start twice; refusing here keeps its worker away from the handler.
  if (engineStarted) return E_FAIL;
  if (messenger == nullptr) {
    messenger = COstMessenger::Create();
    if (messenger == nullptr) return E_FAIL;
    engine = messenger.get();
  }
  if (reassemblyBuffer == nullptr) {
    reassemblyBuffer.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bufferSize)]);
    if (reassemblyBuffer == nullptr) return E_FAIL;
  }
  // Slots and handler are in place before the engine accepts anyone: a peer accepted before
  // them would be closed unannounced, or have its first frames dropped.
  messenger->RegisterHandler(&CKvSocketServer::HandleEngineEvent, this);
  MessageHandler* previous = nullptr;
  {
    MutexLock hold(&reassemblyLock);
    previous = handler;
    handler = newHandler;
  }
  if (messenger->Start(port) < 0) {
    // No worker runs after a refused start, so nothing has seen the new handler.
    MutexLock hold(&reassemblyLock);
    handler = previous;
    return E_FAIL;
  }
  engineStarted = true;
  return S_OK;
}

KvResult KVLINK_CALL CKvSocketServer::Stop() {
  if (CalledOnWorker()) return E_FAIL;
  // The engine goes first: once it is deleted no callback can touch the buffer.
  messenger.reset();
  engine = nullptr;
  engineStarted = false;
  MutexLock hold(&reassemblyLock);
  reassemblyBuffer.reset();
  heldBytes = 0;
  handler = nullptr;
  return S_OK;
}

bool CKvSocketServer::CalledOnWorker() const {
  // A wait for the worker made on the worker itself would never end.
  return engine != nullptr && engine->OnWorkerThread();
}

int32_t CKvSocketServer::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  if (event == EventConnected) {
    static_cast<CKvSocketServer*>(static_cast<ConnectInfo*>(record)->context)->FollowConnection(id);
  } else if (event == EventData) {
    const DataInfo* info = static_cast<DataInfo*>(record);
    CKvSocketServer* server = static_cast<CKvSocketServer*>(info->context);
    return server->Reassemble(id, info->data, info->length) < 0 ? -1 : 1;
  }
  return 1;
}

void CKvSocketServer::FollowConnection(ConnectionId id) {
  ConnectionId previous = -1;
  {
    MutexLock hold(&reassemblyLock);
    // The peer that connected last is followed, from an empty buffer.
    previous = currentConnection;
    currentConnection = id;
    heldBytes = 0;
  }
  // Left open and unread, it would keep its slot while its peer's sends still succeed. A slot
  // id that comes back names the new connection, and the old one has ended.
  if (previous >= 0 && previous != id && engine != nullptr) engine->CloseConnection(previous);
}

KvResult CKvSocketServer::Reassemble(ConnectionId id, const unsigned char* data, int32_t length) {
  MutexLock hold(&reassemblyLock);
  if (id != currentConnection) return S_OK;  // a peer no longer followed
  if (reassemblyBuffer == nullptr) return E_FAIL;
  unsigned char* const buffer = reassemblyBuffer.get();
  // A frame that could never fit the buffer would otherwise be waited for forever.
  auto plausible = [this](const plain_frame::HeaderView& frame) {
    return frame.magic() == FrameMagic && frame.wholeLength() <= bufferSize;
  };
  if (heldBytes > 0) {
    // The held frame takes only the bytes it lacks; the rest of the delivery is read in place.
    if (heldBytes < plain_frame::kHeaderSize) {
      Take(buffer, heldBytes, data, length, plain_frame::kHeaderSize - heldBytes);
      if (heldBytes < plain_frame::kHeaderSize) return S_OK;
    }
    const plain_frame::HeaderView frame(buffer);
    if (!plausible(frame)) {
      heldBytes = 0;
      return E_FAIL;
    }
    const int32_t whole = static_cast<int32_t>(frame.wholeLength());
    Take(buffer, heldBytes, data, length, whole - heldBytes);
    if (heldBytes < whole) return S_OK;
    heldBytes = 0;
    if (!HandOver(buffer)) return E_FAIL;
  }
  while (length >= plain_frame::kHeaderSize) {
    const plain_frame::HeaderView frame(data);
    if (!plausible(frame)) return E_FAIL;
    const int32_t whole = static_cast<int32_t>(frame.wholeLength());
    if (length < whole) break;
    if (!HandOver(data)) return E_FAIL;
    data += whole;
    length -= whole;
  }
  // Shorter than its frame, which fits the buffer: completed by later deliveries.
  Take(buffer, heldBytes, data, length, length);
  return S_OK;
}

bool CKvSocketServer::HandOver(const unsigned char* frame) {
  const plain_frame::HeaderView view(frame);
  const int32_t payloadLength = static_cast<int32_t>(view.payloadLength());
  if (frame[plain_frame::kPayloadOffset + payloadLength] != FrameTerminator) return false;
  if (handler != nullptr) CallOnMessage(handler, payloadLength, view.payload());
  return true;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvSocketServer* KVLINK_CALL CreateSocketServer(void) {
  return kvlink::NewObject<kvlink::CKvSocketServer, IKvSocketServer>();
}
