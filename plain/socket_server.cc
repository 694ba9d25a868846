#include "plain/socket_server.h"

#include <cstring>
#include <new>

#include "boundary/factory.h"
#include "plain/plain_frame.h"
#include "typed/delivery_feed.h"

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

}  // namespace

KvResult KVLINK_CALL CKvSocketServer::Start(void* /*reserved*/, uint16_t port,
                                            MessageHandler* newHandler) {
  if (messenger == nullptr) {
    messenger = COstMessenger::Create();
    if (messenger == nullptr) return E_FAIL;
  }
  if (reassemblyBuffer == nullptr) {
    reassemblyBuffer.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bufferSize)]);
    if (reassemblyBuffer == nullptr) return E_FAIL;
  }
  if (messenger->Start(port) < 0) return E_FAIL;
  {
    // Set before the first frame can be reassembled on the worker.
    MutexLock hold(&reassemblyLock);
    handler = newHandler;
  }
  messenger->RegisterHandler(&CKvSocketServer::HandleEngineEvent, this);
  return S_OK;
}

KvResult KVLINK_CALL CKvSocketServer::Stop() {
  // The engine goes first: once it is deleted no callback can touch the buffer.
  messenger.reset();
  MutexLock hold(&reassemblyLock);
  reassemblyBuffer.reset();
  heldBytes = 0;
  handler = nullptr;
  return S_OK;
}

int32_t CKvSocketServer::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  if (event == EventConnected) {
    CKvSocketServer* server =
        static_cast<CKvSocketServer*>(static_cast<ConnectInfo*>(record)->context);
    server->currentConnection = id;  // the peer that connected last is followed
  } else if (event == EventData) {
    const DataInfo* info = static_cast<DataInfo*>(record);
    CKvSocketServer* server = static_cast<CKvSocketServer*>(info->context);
    if (id != server->currentConnection) return 1;
    return server->Reassemble(info->data, info->length) < 0 ? -1 : 1;
  }
  return 1;
}

KvResult CKvSocketServer::Reassemble(const unsigned char* data, int32_t length) {
  MutexLock hold(&reassemblyLock);
  if (reassemblyBuffer == nullptr) return E_FAIL;
  return FeedDelivery(reassemblyBuffer.get(), bufferSize, heldBytes, data, length,
                      [this] { return ConsumeHeldFrames(); });
}

KvResult CKvSocketServer::ConsumeHeldFrames() {
  unsigned char* const buffer = reassemblyBuffer.get();
  int32_t consumed = 0;
  while (heldBytes - consumed >= plain_frame::kHeaderSize) {
    const plain_frame::HeaderView frame(buffer + consumed);
    // A frame that could never fit the buffer would otherwise be waited for forever.
    if (frame.magic() != FrameMagic || frame.wholeLength() > bufferSize) {
      heldBytes = 0;
      return E_FAIL;
    }
    const int32_t whole = static_cast<int32_t>(frame.wholeLength());
    if (heldBytes - consumed < whole) break;  // completed by later deliveries
    const int32_t payloadLength = static_cast<int32_t>(frame.payloadLength());
    if (buffer[consumed + plain_frame::kPayloadOffset + payloadLength] != FrameTerminator) {
      heldBytes = 0;
      return E_FAIL;
    }
    if (handler != nullptr) CallOnMessage(handler, payloadLength, frame.payload());
    consumed += whole;
  }
  DropConsumed(buffer, heldBytes, consumed);
  return S_OK;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvSocketServer* KVLINK_CALL CreateSocketServer(void) {
  return kvlink::NewObject<kvlink::CKvSocketServer, IKvSocketServer>();
}
