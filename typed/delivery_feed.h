// Feeding engine deliveries into a server's fixed-size reassembly buffer; shared by the
// typed-frame and plain-frame servers.
#ifndef KVLINK_TYPED_DELIVERY_FEED_H_
#define KVLINK_TYPED_DELIVERY_FEED_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "boundary/kvlink.h"

namespace kvlink {

// Appends a delivery behind the held bytes as much as fits at a time, calling consumeFrames()
// after each piece: a delivery may complete a large held frame and reach past the buffer's
// end behind it. Stops at the first failure; the rest of the delivery is dropped with it.
template <typename ConsumeFrames>
KvResult FeedDelivery(unsigned char* buffer, int32_t bufferSize, int32_t& heldBytes,
                      const unsigned char* data, int32_t length, ConsumeFrames consumeFrames) {
  while (length > 0) {
    const int32_t taken = std::min(length, bufferSize - heldBytes);
    if (taken == 0) return E_FAIL;  // a complete frame is held that could not be taken
    std::memcpy(buffer + heldBytes, data, static_cast<std::size_t>(taken));
    heldBytes += taken;
    data += taken;
    length -= taken;
    const KvResult result = consumeFrames();
    if (result < 0) return result;
  }
  return S_OK;
}

// Moves the bytes behind the consumed frames to the front: once per delivery, not per frame.
inline void DropConsumed(unsigned char* buffer, int32_t& heldBytes, int32_t consumed) {
  if (consumed <= 0) return;
  heldBytes -= consumed;
  std::memmove(buffer, buffer + consumed, static_cast<std::size_t>(heldBytes));
}

}  // namespace kvlink

#endif  // KVLINK_TYPED_DELIVERY_FEED_H_
