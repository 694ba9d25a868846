// See docs/internals.md, Rooms.
#include "typed/typed_client.h"

#include "boundary/factory.h"
#include "typed/typed_frame.h"

namespace kvlink {

KvResult KVLINK_CALL CKvQVPIPEClient::Open(const char* address, uint16_t port) {
  client.trace().ConfigureClient("typed-client", address, port);
  return client.Open(address, port);
}

KvResult KVLINK_CALL CKvQVPIPEClient::Connect() {
  return client.Traced(client.Connect());
}

KvResult KVLINK_CALL CKvQVPIPEClient::SendTyped(uint8_t type, const void* data, int32_t length) {
  // No receiver files a payload above one block, so a larger one could never arrive.
  if (length < 0 || length > typed_frame::kMaxPayload) return E_FAIL;
  if (data == nullptr && length > 0) return E_FAIL;
  namespace tf = typed_frame;
  unsigned char header[tf::kHeaderSize];
  tf::WriteHeader(header, type, length);
  const platform::SendSpan parts[] = {
      {header, tf::kHeaderSize}, {data, length}, {&FrameTerminator, 1}};
  return client.Traced(client.SendFrame(parts, 3));
}

KvResult KVLINK_CALL CKvQVPIPEClient::Disconnect() {
  const KvResult result = client.Disconnect();
  client.trace().Flush();  // the host may end the process next
  return result;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvQVPIPEClient* KVLINK_CALL CreateQVPIPEClient(void) {
  return kvlink::NewObject<kvlink::CKvQVPIPEClient, IKvQVPIPEClient>();
}
