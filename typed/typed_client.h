// The typed-frame client: the host's sending end of the typed-frame protocol.
// See docs/internals.md, Rooms.
#ifndef KVLINK_TYPED_TYPED_CLIENT_H_
#define KVLINK_TYPED_TYPED_CLIENT_H_

#include "boundary/kvlink.h"
#include "common/client_core.h"

namespace kvlink {

class CKvQVPIPEClient final : public IKvQVPIPEClient {
 public:
  // The factory gives the engine's link (ClientLink::Engine).
  explicit CKvQVPIPEClient(ClientLink& link = ClientLink::Engine()) : client(link) {}
  CKvQVPIPEClient(const CKvQVPIPEClient&) = delete;
  CKvQVPIPEClient& operator=(const CKvQVPIPEClient&) = delete;

  KvResult KVLINK_CALL Open(const char* address, uint16_t port) override;
  KvResult KVLINK_CALL Connect() override;
  // Sends one frame. Before any Connect it builds the frame, sends nothing and succeeds.
  KvResult KVLINK_CALL SendTyped(uint8_t type, const void* data, int32_t length) override;
  KvResult KVLINK_CALL Disconnect() override;
  KvResult KVLINK_CALL Reserved() override { return S_OK; }

  ClientCore& core() { return client; }

 private:
  ClientCore client;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_TYPED_CLIENT_H_
