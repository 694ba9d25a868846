// The calling thread's network namespace, for kvlink bench's runs across two namespaces (Linux;
// elsewhere entering always fails). Sockets belong to the namespace of the thread that makes
// them, and accepted ones to their listener's.
#ifndef KVLINK_PLATFORM_NETWORK_NAMESPACE_H_
#define KVLINK_PLATFORM_NETWORK_NAMESPACE_H_

#include <string>

namespace kvlink {
namespace platform {

// Moves the calling thread into a named namespace and back again when it goes.
class NetworkNamespaceVisit {
 public:
  NetworkNamespaceVisit() = default;
  ~NetworkNamespaceVisit() { Leave(); }
  NetworkNamespaceVisit(const NetworkNamespaceVisit&) = delete;
  NetworkNamespaceVisit& operator=(const NetworkNamespaceVisit&) = delete;

  // Enters the namespace `ip netns add NAME` made (/run/netns/NAME); false, changing nothing,
  // when it cannot.
  bool Enter(const std::string& name);
  // Back to the namespace the thread was in before Enter; nothing when it entered none.
  void Leave();

 private:
  int home_ = -1;  // the thread's own namespace while it visits another
};

}  // namespace platform
}  // namespace kvlink

#endif  // KVLINK_PLATFORM_NETWORK_NAMESPACE_H_
