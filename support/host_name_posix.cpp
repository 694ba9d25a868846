// POSIX side of host-name lookup: getaddrinfo for AF_INET.
#include "host_name.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kvlink_tool {

bool LookUpIPv4Addresses(const std::string& name, std::vector<std::uint32_t>* addresses,
                         std::string* reason) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // A failed call leaves no list to free. With EAI_SYSTEM the cause is in errno; the other codes
  // have texts of their own.
  if (status != 0) {
    *reason = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    return false;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    // s_addr is already in network byte order, as callers expect, so it is not converted.
    addresses->push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(found);
  return true;
}

}  // namespace kvlink_tool
