#include "platform/network_namespace.h"

namespace kvlink {
namespace platform {

// Windows has no network namespaces: a bench across them runs on Linux.
bool NetworkNamespaceVisit::Enter(const std::string&) {
  return false;
}

void NetworkNamespaceVisit::Leave() {}

}  // namespace platform
}  // namespace kvlink
