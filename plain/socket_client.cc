// See docs/internals.md, Rooms.
#include "plain/socket_client.h"

#include "boundary/factory.h"
#include "plain/plain_frame.h"

namespace kvlink {

KvResult KVLINK_CALL CKvSocketClient::Open(const char* address, uint16_t port) {
  client.trace().ConfigureClient("plain-client", address, port);
  return client.Open(address, port);
}

KvResult KVLINK_CALL CKvSocketClient::Connect() {
  return client.Traced(client.Connect());
}

KvResult KVLINK_CALL CKvSocketClient::Send(const void* data, int32_t length) {
  if (length < 0 || length > ClientCore::kMaxFrameSize - plain_frame::kOverhead) return E_FAIL;
  if (data == nullptr && length > 0) return E_FAIL;
  unsigned char header[plain_frame::kHeaderSize];
  plain_frame::WriteHeader(header, length);
  const platform::SendSpan parts[] = {
      {header, plain_frame::kHeaderSize}, {data, length}, {&FrameTerminator, 1}};
  return client.Traced(client.SendFrame(parts, 3));
}

KvResult KVLINK_CALL CKvSocketClient::Disconnect() {
  const KvResult result = client.Disconnect();
  client.trace().Flush();  // the host may end the process next
  return result;
}

KvResult KVLINK_CALL CKvSocketClient::Close() {
  client.Close();
  client.trace().Flush();
  return S_OK;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvSocketClient* KVLINK_CALL CreateSocketClient(void) {
  return kvlink::NewObject<kvlink::CKvSocketClient, IKvSocketClient>();
}
