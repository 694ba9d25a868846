// Win32 side of host-name lookup: Windows Sockets' getaddrinfo for AF_INET.
#include "host_name.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

namespace kvlink_tool {

bool LookUpIPv4Addresses(const std::string& name, std::vector<std::uint32_t>* addresses,
                         std::string* reason) {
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
  if (status != 0) {
    *reason = gai_strerrorA(status);
  } else {
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
      addresses->push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(found);
  }
  kvlink::platform::NetworkCleanup();
  return status == 0;
}

}  // namespace kvlink_tool
