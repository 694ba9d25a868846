/*
 * Keeps one placement for the whole process and runs a caller's step in the namespace it names for
 * either side, handing back the step's own error text.
 */
#include "placement.h"

#include "platform/network_namespace.h"

namespace kvlink_tool {
namespace {

Placement current;

std::string InNamespace(const std::string& name, const std::function<std::string()>& step) {
  // An empty name, the default, runs the step directly without entering a namespace.
  if (name.empty()) return step();
  kvlink::platform::NetworkNamespaceVisit visit;
  if (!visit.Enter(name)) return "cannot enter network namespace " + name;
  return step();
}

}  // namespace

void SetPlacement(const Placement& placement) {
  current = placement;
}

const Placement& CurrentPlacement() {
  return current;
}

std::string OnReceiverSide(const std::function<std::string()>& step) {
  return InNamespace(current.receiverNamespace, step);
}

std::string OnSenderSide(const std::function<std::string()>& step) {
  return InNamespace(current.senderNamespace, step);
}

}  // namespace kvlink_tool
