/*
 * Wraps one TCP socket at a time and builds connected pairs inside a single process. Connect or a
 * pair maker gives a stream its socket, the send and receive calls work on it, and Close or Reset
 * returns the stream to its empty state, ready for another connection. Both pair makers go through
 * MakePairOn, differing only in the addresses and in where their steps run.
 */
#include "loopback_stream.h"

namespace kvlink_tool {

namespace platform = kvlink::platform;

namespace {

// Sends and receives go in pieces an int can count.
constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

// Keeps the narrowing cast in range, since a larger size_t could turn negative as an int. Sending
// 3 GiB therefore takes at least three sends.
int Piece(std::size_t length) {
  return static_cast<int>(length < kLargestPiece ? length : kLargestPiece);
}

std::uint32_t LoopbackAddress() {
  return platform::ParseIPv4("127.0.0.1");
}

}  // namespace

LoopbackStream::LoopbackStream() : networkStarted_(platform::NetworkStartup()) {}

LoopbackStream::~LoopbackStream() {
  Close();
  if (networkStarted_) platform::NetworkCleanup();
}

bool LoopbackStream::Connect(std::uint16_t port) {
  Close();
  socket_ = platform::OpenTcpSocket();
  if (socket_ == platform::kInvalidSocket) return false;
  if (!platform::Connect(socket_, LoopbackAddress(), port)) {
    Close();
    return false;
  }
  return true;
}

void LoopbackStream::Close() {
  platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
}

// Linger has to be set before the close, because it decides how that close ends the connection.
void LoopbackStream::Reset() {
  if (!valid()) return;
  platform::SetLinger(socket_, 0);
  Close();
}

bool LoopbackStream::SendAll(const void* data, std::size_t length) {
  if (!valid()) return false;
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const int sent = platform::Send(socket_, bytes, Piece(length));
    // Zero counts as failure too; otherwise a send that makes no progress would loop forever.
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

long LoopbackStream::ReceiveSome(void* buffer, std::size_t capacity, int timeoutMs) {
  platform::PollEntry entry{socket_, platform::kReadable, 0};
  // A timeout (0) and a failed wait (negative) both become -1, which keeps 0 free to mean the peer
  // closed.
  if (platform::WaitForReadiness(&entry, 1, timeoutMs) <= 0) return -1;
  return platform::Receive(socket_, buffer, Piece(capacity));
}

bool LoopbackStream::SetNoDelay(bool on) {
  return platform::SetNoDelay(socket_, on);
}

bool LoopbackStream::SetReceiveTimeout(int timeoutMs) {
  // Also kept here because ReceiveWaiting passes the limit with each call.
  receiveTimeoutMs_ = timeoutMs;
  return platform::SetReceiveTimeout(socket_, timeoutMs);
}

long LoopbackStream::ReceiveWaiting(void* buffer, std::size_t capacity) {
  return platform::ReceiveWaiting(socket_, buffer, Piece(capacity), receiveTimeoutMs_);
}

bool LoopbackStream::MakePairAcross(LoopbackStream* writer, LoopbackStream* reader,
                                    std::uint32_t address, const Side& receiverSide,
                                    const Side& senderSide) {
  return MakePairOn(writer, reader, platform::kAnyAddress, address, receiverSide, senderSide);
}

bool LoopbackStream::MakePair(LoopbackStream* writer, LoopbackStream* reader) {
  const Side here = [](const std::function<bool()>& step) { return step(); };
  return MakePairOn(writer, reader, LoopbackAddress(), LoopbackAddress(), here, here);
}

bool LoopbackStream::MakePairOn(LoopbackStream* writer, LoopbackStream* reader,
                                std::uint32_t listenAddress, std::uint32_t address,
                                const Side& receiverSide, const Side& senderSide) {
  writer->Close();
  reader->Close();
  platform::SocketHandle listener = platform::kInvalidSocket;
  std::uint16_t port = 0;
  // Binding port 0 lets the system choose a free port, which LocalPort reads back for the writer.
  // The step fills locals by reference, so a Side must run it before returning.
  bool ok = receiverSide([&] {
    listener = platform::OpenTcpSocket();
    return listener != platform::kInvalidSocket && platform::Bind(listener, listenAddress, 0) &&
           platform::Listen(listener, 1) && platform::LocalPort(listener, &port);
  });
  // Runs only once the port is known. The connection can complete in the listener's queue before
  // Accept, so one thread can do both in turn.
  ok = ok && senderSide([&] {
         writer->socket_ = platform::OpenTcpSocket();
         return writer->valid() && platform::Connect(writer->socket_, address, port);
       });
  if (ok) {
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
    // Needs no Side: a socket stays in the network namespace it was created in, wherever it is
    // used from.
    reader->socket_ = platform::Accept(listener, &peerAddress, &peerPort);
    ok = reader->valid();
  }
  // The listener is finished either way; an accepted connection lives on without it.
  platform::CloseSocket(listener);
  if (!ok) {
    writer->Close();
    reader->Close();
    return false;
  }
  // Each frame goes out at once, as a messaging engine would send it.
  platform::SetNoDelay(writer->socket_, true);
  return true;
}

}  // namespace kvlink_tool
