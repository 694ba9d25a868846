#include <cstdio>

#include "platform/socket.h"

namespace kvlink {
namespace platform {

void FormatIPv4(std::uint32_t address, char (&text)[kAddressTextSize]) {
  // The address is in network byte order: its first octet is the first byte in memory.
  const unsigned char* octets = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

std::uint16_t FindFreeLoopbackPort() {
  if (!NetworkStartup()) return 0;
  std::uint16_t port = 0;
  const SocketHandle probe = OpenTcpSocket();
  if (probe != kInvalidSocket) {
    if (!Bind(probe, ParseIPv4("127.0.0.1"), 0) || !LocalPort(probe, &port)) port = 0;
    CloseSocket(probe);
  }
  NetworkCleanup();
  return port;
}

}  // namespace platform
}  // namespace kvlink
