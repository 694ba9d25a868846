// Host-name lookup on both OSes: the first IPv4 address the resolver gives, as dotted text.
#include "host_name.h"

#include "platform/socket.h"

namespace kvlink_tool {

bool ResolveIPv4(const std::string& name, std::string* dotted, std::string* reason) {
  std::vector<std::uint32_t> addresses;
  if (!LookUpIPv4Addresses(name, &addresses, reason)) return false;
  if (addresses.empty()) {
    *reason = "no IPv4 address";
    return false;
  }
  char text[kvlink::platform::kAddressTextSize];
  kvlink::platform::FormatIPv4(addresses.front(), text);
  *dotted = text;
  return true;
}

}  // namespace kvlink_tool
