// Where kvlink bench's receivers and senders live: in this process's namespace on 127.0.0.1 (the
// default), or with every receiver in one network namespace and every sender in another, joined
// by a link (tests/network/netlab.sh), the senders connecting to the receivers' address.
#ifndef KVLINK_BENCH_PLACEMENT_H_
#define KVLINK_BENCH_PLACEMENT_H_

#include <functional>
#include <string>

namespace kvlink_tool {

struct Placement {
  std::string receiverNamespace;  // empty: this thread's own
  std::string senderNamespace;
  std::string address = "127.0.0.1";  // where senders find receivers
  bool across() const { return !receiverNamespace.empty() || !senderNamespace.empty(); }
};

// Set once before the columns are set up.
void SetPlacement(const Placement& placement);
const Placement& CurrentPlacement();

// Runs `step` with the calling thread in the receivers' (or the senders') namespace, which the
// sockets it makes keep; an error text when that namespace cannot be entered, else its own.
std::string OnReceiverSide(const std::function<std::string()>& step);
std::string OnSenderSide(const std::function<std::string()>& step);

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_PLACEMENT_H_
