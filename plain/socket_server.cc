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
  // Refused before the handler changes, so that a running engine keeps its handler.
  if (core_.Refused()) return E_FAIL;
  if (reassemblyBuffer == nullptr) {
    reassemblyBuffer.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bufferSize)]);
    if (reassemblyBuffer == nullptr) return E_FAIL;
  }
  // The handler is in place before the engine accepts anyone: a peer accepted before it would
  // have its first frames dropped.
  {
    MutexLock hold(&core_.reassemblyLock);
    handler = newHandler;
  }
  if (core_.Start(port) != S_OK) {
    // No worker runs after a refused start, so nothing has seen the new handler.
    MutexLock hold(&core_.reassemblyLock);
    handler = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

KvResult KVLINK_CALL CKvSocketServer::Stop() {
  return core_.Stop();
}

void CKvSocketServer::CloseIntake() {
  reassemblyBuffer.reset();
  heldBytes = 0;
  handler = nullptr;
}

int32_t CKvSocketServer::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  return ServerCore<CKvSocketServer>::HandleEngineEvent(id, event, record);
}

KvResult CKvSocketServer::ReadFrames(const unsigned char* data, int32_t length) {
  unsigned char* const buffer = reassemblyBuffer.get();
  if (heldBytes > 0) {
    // The held frame takes only the bytes it lacks; the rest of the delivery is read in place.
    if (heldBytes < plain_frame::kHeaderSize) {
      Take(buffer, heldBytes, data, length, plain_frame::kHeaderSize - heldBytes);
      if (heldBytes < plain_frame::kHeaderSize) return S_OK;
    }
    const plain_frame::HeaderView frame(buffer);
    if (!frame.WellFormed(bufferSize)) {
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
    if (!frame.WellFormed(bufferSize)) return E_FAIL;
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
  if (!view.Terminated()) return false;
  const int32_t payloadLength = static_cast<int32_t>(view.payloadLength());
  if (handler != nullptr) CallOnMessage(handler, payloadLength, view.payload());
  return true;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvSocketServer* KVLINK_CALL CreateSocketServer(void) {
  return kvlink::NewObject<kvlink::CKvSocketServer, IKvSocketServer>();
}
