// Plays the engine's receives for a server fed by hand: before each receive it asks the
// server's receive target, as the worker does, puts what the target takes there and raises
// EventDataInto, then raises EventData for what the buffer takes behind it, and counts what
// went straight in.
#ifndef KVLINK_TESTING_SCATTER_DELIVERY_H_
#define KVLINK_TESTING_SCATTER_DELIVERY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/messenger.h"

namespace kvlink {
namespace testing_support {

template <typename Server>
class ScatterDelivery {
 public:
  ScatterDelivery(Server* server, ConnectionId id) : server_(server), id_(id) {}

  // Bytes the peer sent, in as many receives as the engine makes of them: each puts what the
  // target takes there and at most the buffer limit behind it. -1 when any callback said so.
  int32_t Deliver(const unsigned char* data, int32_t length) {
    int32_t result = 1;
    while (length > 0) {
      const int32_t received = ReceiveOnce(data, length, &result);
      data += received;
      length -= received;
    }
    return result;
  }
  // The stream in pieces that end at each of `cuts` (ascending offsets) and at its end.
  int32_t DeliverCut(const std::vector<unsigned char>& stream,
                     const std::vector<std::size_t>& cuts) {
    int32_t result = 1;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      if (cut <= at || cut >= stream.size()) continue;
      if (Deliver(stream.data() + at, static_cast<int32_t>(cut - at)) < 0) result = -1;
      at = cut;
    }
    if (at < stream.size() &&
        Deliver(stream.data() + at, static_cast<int32_t>(stream.size() - at)) < 0) {
      result = -1;
    }
    return result;
  }
  // The stream in pieces of `piece` bytes, the last one shorter.
  int32_t DeliverInPieces(const std::vector<unsigned char>& stream, std::size_t piece) {
    std::vector<std::size_t> cuts;
    for (std::size_t cut = piece; cut < stream.size(); cut += piece)
      cuts.push_back(cut);
    return DeliverCut(stream, cuts);
  }

  int64_t directReceives() const { return directReceives_; }
  int64_t directBytes() const { return directBytes_; }
  int64_t receives() const { return receives_; }
  // What the server tells the engine before its next receive, as the worker asks it.
  ReceiveTarget Query() const {
    ReceiveTarget target{server_, nullptr, 0, 0};
    Server::QueryReceiveTarget(id_, &target);
    return target;
  }

 private:
  // One receive from the `length` bytes waiting; how many it took.
  int32_t ReceiveOnce(const unsigned char* data, int32_t length, int32_t* result) {
    const ReceiveTarget target = Query();
    ++receives_;
    int32_t direct = 0;
    if (target.destination != nullptr && target.capacity > 0) {
      direct = std::min(length, target.capacity);
      std::memcpy(target.destination, data, static_cast<std::size_t>(direct));
      ++directReceives_;
      directBytes_ += direct;
    }
    const int32_t room = COstMessenger::BufferBytesFor(target);
    const int32_t buffered = std::min(length - direct, room);
    if (direct > 0) {
      DataInfo info{server_, direct, target.destination};
      // A failed delivery takes the bytes behind it in the same receive with it, as in the
      // engine.
      if (Server::HandleEngineEvent(id_, EventDataInto, &info) < 0) {
        *result = -1;
        return direct + buffered;
      }
    }
    if (buffered > 0) {
      // The engine's buffer: the server reads these bytes in place and must not keep them.
      buffer_.assign(data + direct, data + direct + buffered);
      DataInfo info{server_, buffered, buffer_.data()};
      if (Server::HandleEngineEvent(id_, EventData, &info) < 0) *result = -1;
    }
    return direct + buffered;
  }

  Server* const server_;
  const ConnectionId id_;
  std::vector<unsigned char> buffer_;
  int64_t directReceives_ = 0;
  int64_t directBytes_ = 0;
  int64_t receives_ = 0;
};

}  // namespace testing_support
}  // namespace kvlink

#endif  // KVLINK_TESTING_SCATTER_DELIVERY_H_
