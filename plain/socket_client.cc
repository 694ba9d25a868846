#include "plain/socket_client.h"

#include <cstring>

#include "boundary/factory.h"
#include "plain/plain_frame.h"

namespace kvlink {

KvResult KVLINK_CALL CKvSocketClient::Open(const char* address, uint16_t port) {
  return client.Open(address, port);
}

KvResult KVLINK_CALL CKvSocketClient::Connect() {
  return client.Connect();
}

KvResult KVLINK_CALL CKvSocketClient::Send(const void* data, int32_t length) {
  if (length < 0 || length > ClientCore::kBufferSize - plain_frame::kOverhead) return E_FAIL;
  if (data == nullptr && length > 0) return E_FAIL;
  if (!client.ready()) return E_FAIL;
  platform::MutexLock hold(client.lock());
  unsigned char* frame = client.buffer();
  if (length > 0) {
    std::memcpy(frame + plain_frame::kPayloadOffset, data, static_cast<std::size_t>(length));
  }
  return client.SendBuffered(plain_frame::WriteAround(frame, length));
}

KvResult KVLINK_CALL CKvSocketClient::Disconnect() {
  return client.Disconnect();
}

KvResult KVLINK_CALL CKvSocketClient::Close() {
  client.Close();
  return S_OK;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvSocketClient* KVLINK_CALL CreateSocketClient(void) {
  return kvlink::NewObject<kvlink::CKvSocketClient, IKvSocketClient>();
}
