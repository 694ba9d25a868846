// A typed server on a free loopback port with one typed client connected to it.
#ifndef KVLINK_BENCH_TYPED_PAIR_H_
#define KVLINK_BENCH_TYPED_PAIR_H_

#include <string>

#include "kvlink.h"

namespace kvlink_tool {

struct TypedPair {
  IKvQVPIPEServer* server = nullptr;
  IKvQVPIPEClient* client = nullptr;

  // Makes both objects and connects them, across the bench's placement when `across`; an error
  // text, empty on success.
  std::string Connect(bool across = false);
  // The objects stay (factory objects are never freed); their engines stop polling sockets.
  void Shutdown();
};

}  // namespace kvlink_tool

#endif  // KVLINK_BENCH_TYPED_PAIR_H_
