// Host names as users type them: the OS resolver, asked for IPv4 addresses only.
#ifndef KVLINK_SUPPORT_HOST_NAME_H_
#define KVLINK_SUPPORT_HOST_NAME_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kvlink_tool {

// The first IPv4 address `name` resolves to, as dotted text in *dotted. False when it does not
// resolve, with the resolver's reason in *reason.
bool ResolveIPv4(const std::string& name, std::string* dotted, std::string* reason);

// Per OS: every IPv4 address `name` resolves to, in network byte order and the resolver's
// order, into *addresses. False when the resolver fails, with its reason in *reason.
bool LookUpIPv4Addresses(const std::string& name, std::vector<std::uint32_t>* addresses,
                         std::string* reason);

}  // namespace kvlink_tool

#endif  // KVLINK_SUPPORT_HOST_NAME_H_
