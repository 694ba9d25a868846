// The plain-frame client: the typed client's connection handling with plain frames and Close.
// See docs/internals.md, Rooms.
#ifndef KVLINK_PLAIN_SOCKET_CLIENT_H_
#define KVLINK_PLAIN_SOCKET_CLIENT_H_

#include "boundary/kvlink.h"
#include "common/client_core.h"

namespace kvlink {

class CKvSocketClient final : public IKvSocketClient {
 public:
  // The factory gives the engine's link (ClientLink::Engine).
  explicit CKvSocketClient(ClientLink& link = ClientLink::Engine()) : client(link) {}
  CKvSocketClient(const CKvSocketClient&) = delete;
  CKvSocketClient& operator=(const CKvSocketClient&) = delete;

  KvResult KVLINK_CALL Open(const char* address, uint16_t port) override;
  KvResult KVLINK_CALL Connect() override;
  KvResult KVLINK_CALL SendTyped(uint8_t, const void*, int32_t) override { return S_OK; }
  // Sends one frame. Before any Connect it builds the frame, sends nothing and succeeds.
  KvResult KVLINK_CALL Send(const void* data, int32_t length) override;
  KvResult KVLINK_CALL Disconnect() override;
  // Stops and releases the engine; Open begins again.
  KvResult KVLINK_CALL Close() override;

  ClientCore& core() { return client; }

 private:
  ClientCore client;
};

}  // namespace kvlink

#endif  // KVLINK_PLAIN_SOCKET_CLIENT_H_
