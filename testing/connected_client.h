// A client opened and connected over loopback to a raw peer that reads only when told, with
// the frame time-out a test asks for; `ok` says whether all of it worked.
#ifndef KVLINK_TESTING_CONNECTED_CLIENT_H_
#define KVLINK_TESTING_CONNECTED_CLIENT_H_

#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"
#include "common/client_core.h"
#include "testing/loopback.h"

namespace kvlink {
namespace testing_support {

template <typename Client>
struct ConnectedClient {
  LoopbackListener listener;
  Client client;
  std::unique_ptr<RawPeer> peer;
  bool ok = false;

  explicit ConnectedClient(int32_t timeoutMs = ClientCore::kTimeoutMs) {
    if (!listener.ok()) return;
    if (client.Open(kLoopback, listener.port()) != S_OK) return;
    client.core().SetTimeoutForTesting(timeoutMs);
    if (client.Connect() != S_OK) return;
    peer = std::make_unique<RawPeer>(listener.AcceptWithin(5000));
    ok = peer->connected();
  }
};

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_CONNECTED_CLIENT_H_
