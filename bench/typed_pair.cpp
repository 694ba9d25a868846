// The typed server and client that the typed column, the idle figure and the memory figure use.
#include "typed_pair.h"

#include <cstdint>

#include "placement.h"
#include "platform/socket.h"

namespace kvlink_tool {

using kvlink::platform::FindFreeLoopbackPort;

std::string TypedPair::Connect(bool across) {
  server = CreateQVPIPEServer();
  client = CreateQVPIPEClient();
  std::uint16_t port = FindFreeLoopbackPort();
  // Port 0 must not reach Start, which would accept it and start without listening, leaving the
  // client nothing to connect to.
  if (server == nullptr || client == nullptr || port == 0) return "no objects or no port";
  auto start = [&]() -> std::string {
    if (server->Start(port) != S_OK) return "typed Start failed on port " + std::to_string(port);
    return "";
  };
  const std::string address = across ? CurrentPlacement().address : "127.0.0.1";
  auto connect = [&]() -> std::string {
    if (client->Open(address.c_str(), port) != S_OK || client->Connect() != S_OK) {
      return "typed client could not connect to " + address + ":" + std::to_string(port);
    }
    return "";
  };
  if (!across) {
    const std::string error = start();
    return error.empty() ? connect() : error;
  }
  // The server starts in the receivers' namespace and the client connects from the senders'. Start
  // goes first because connecting needs a listener, and its error skips the connect.
  const std::string error = OnReceiverSide(start);
  return error.empty() ? OnSenderSide(connect) : error;
}

void TypedPair::Shutdown() {
  // Either pointer is still null if Connect never ran or its factory returned null.
  if (client != nullptr) client->Disconnect();
  if (server != nullptr) server->Stop();
}

}  // namespace kvlink_tool
