// POSIX side of host-name lookup: getaddrinfo for AF_INET.
#include "host_name.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace kvlink_tool {

bool ResolveIPv4(const std::string& name, std::string* dotted, std::string* reason) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    *reason = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    return false;
  }
  bool ok = false;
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
  return ok;
}

}  // namespace kvlink_tool
