/*
 * Switches the calling thread's network namespace with setns, keeping a descriptor of the old one
 * open so that Leave can return to it.
 */
#include "platform/network_namespace.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace kvlink {
namespace platform {

#if defined(__linux__)

bool NetworkNamespaceVisit::Enter(const std::string& name) {
  // A second Enter would lose the way home; a slash could lead outside /run/netns.
  if (home_ >= 0 || name.empty() || name.find('/') != std::string::npos) return false;
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return false;
  const std::string path = "/run/netns/" + name;
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
  if (!entered) {
    close(home);
    return false;
  }
  home_ = home;
  return true;
}

void NetworkNamespaceVisit::Leave() {
  if (home_ < 0) return;
  // Moves the calling thread alone, so it must be the one that entered.
  setns(home_, CLONE_NEWNET);
  close(home_);
  home_ = -1;
}

#else

bool NetworkNamespaceVisit::Enter(const std::string&) {
  return false;
}

void NetworkNamespaceVisit::Leave() {}

#endif

}  // namespace platform
}  // namespace kvlink
