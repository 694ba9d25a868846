// A client opened and connected over loopback to a raw peer that reads only when told, with
// the frame time-out a test asks for, through a link a test can watch and give a stand-in for
// the engine's writes; `ok` says whether all of it worked.
#ifndef KVLINK_TESTING_CONNECTED_CLIENT_H_
#define KVLINK_TESTING_CONNECTED_CLIENT_H_

#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"
#include "common/client_core.h"
#include "testing/client_link.h"
#include "testing/loopback.h"

namespace kvlink {
namespace testing_support {

template <typename Client>
struct ConnectedClient {
  LoopbackListener listener;
  TestClientLink link;
  Client client;
  std::unique_ptr<RawPeer> peer;
  bool ok = false;

  explicit ConnectedClient(int32_t timeoutMs = ClientCore::kTimeoutMs)
      : link(timeoutMs), client(link) {
    if (!listener.ok()) return;
    if (client.Open(kLoopback, listener.port()) != S_OK) return;
    if (client.Connect() != S_OK) return;
    peer = std::make_unique<RawPeer>(listener.AcceptWithin(5000));
    ok = peer->connected();
  }
};

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_CONNECTED_CLIENT_H_
