// Win32 side of host-name lookup: Windows Sockets' getaddrinfo for AF_INET.
#include "host_name.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

namespace kvlink_tool {

bool ResolveIPv4(const std::string& name, std::string* dotted, std::string* reason) {
  // getaddrinfo needs Windows Sockets started, as every socket call does.
  if (!kvlink::platform::NetworkStartup()) {
    *reason = "Windows Sockets did not start";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  bool ok = false;
  if (status != 0) {
    *reason = gai_strerrorA(status);
  } else {
    for (const addrinfo* entry = found; entry != nullptr && !ok; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
      char text[kvlink::platform::kAddressTextSize];
      kvlink::platform::FormatIPv4(
          reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr, text);
      *dotted = text;
      ok = true;
    }
    freeaddrinfo(found);
    if (!ok) *reason = "no IPv4 address";
  }
  kvlink::platform::NetworkCleanup();
  return ok;
}

}  // namespace kvlink_tool
