// One blocking TCP connection on 127.0.0.1 over the platform's sockets: the bench's raw-TCP
// floor and the soak's raw peer, which writes exact bytes and can reset its connection.
#ifndef KVLINK_SUPPORT_LOOPBACK_STREAM_H_
#define KVLINK_SUPPORT_LOOPBACK_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/socket.h"

namespace kvlink_tool {

class LoopbackStream {
 public:
  // Keeps Windows Sockets started while the stream exists.
  LoopbackStream();
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  bool valid() const { return socket_ != kvlink::platform::kInvalidSocket; }
  // Connects to `port` on 127.0.0.1, closing any earlier connection first.
  bool Connect(std::uint16_t port);
  // Writes all bytes with as few send calls as the system allows; false on failure.
  bool SendAll(const void* data, std::size_t length);
  // Up to `capacity` bytes; 0 when the peer closed, -1 on failure or after timeoutMs of silence.
  long ReceiveSome(void* buffer, std::size_t capacity, int timeoutMs);
  // Turns Nagle's algorithm off (true: every send goes out at once) or back on.
  bool SetNoDelay(bool on);
  // Gives every later ReceiveWaiting a time limit; false on failure.
  bool SetReceiveTimeout(int timeoutMs);
  // One blocking receive of up to `capacity` bytes, without a poll before it where the system
  // allows: as ReceiveSome.
  long ReceiveWaiting(void* buffer, std::size_t capacity);
  // Orderly close: every byte written goes out, then the end of the stream.
  void Close();
  // Abortive close (linger 0): a reset, which may discard bytes the peer has not read.
  void Reset();

  // Makes a connected pair over a listener on a free loopback port; false if any step failed.
  static bool MakePair(LoopbackStream* writer, LoopbackStream* reader);
  // Runs a step in some place (a network namespace) and returns its result, false when the
  // place cannot be entered.
  using Side = std::function<bool(const std::function<bool()>& step)>;
  // As MakePair, across two places: the listener is made on every address by `receiverSide`,
  // the writer connects to `address` from `senderSide`.
  static bool MakePairAcross(LoopbackStream* writer, LoopbackStream* reader, std::uint32_t address,
                             const Side& receiverSide, const Side& senderSide);

 private:
  // Listens on `listenAddress` from `receiverSide`, connects to `address` from `senderSide`.
  static bool MakePairOn(LoopbackStream* writer, LoopbackStream* reader,
                         std::uint32_t listenAddress, std::uint32_t address,
                         const Side& receiverSide, const Side& senderSide);

  bool networkStarted_ = false;
  kvlink::platform::SocketHandle socket_ = kvlink::platform::kInvalidSocket;
  int receiveTimeoutMs_ = -1;
};

}  // namespace kvlink_tool

#endif  // KVLINK_SUPPORT_LOOPBACK_STREAM_H_
