// The typed server and client that the typed column, the idle figure and the memory figure use.
#include "typed_pair.h"

#include <cstdint>

#include "platform/socket.h"

namespace kvlink_tool {

using kvlink::platform::FindFreeLoopbackPort;

std::string TypedPair::Connect() {
  server = CreateQVPIPEServer();
  client = CreateQVPIPEClient();
  std::uint16_t port = FindFreeLoopbackPort();
  if (server == nullptr || client == nullptr || port == 0) return "no objects or no port";
  if (server->Start(port) != S_OK) return "typed Start failed on port " + std::to_string(port);
  if (client->Open("127.0.0.1", port) != S_OK || client->Connect() != S_OK) {
    return "typed client could not connect to port " + std::to_string(port);
  }
  return "";
}

void TypedPair::Shutdown() {
  if (client != nullptr) client->Disconnect();
  if (server != nullptr) server->Stop();
}

}  // namespace kvlink_tool
