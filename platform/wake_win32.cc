#include "platform/wake.h"

namespace kvlink {
namespace platform {

namespace {

constexpr int kOwnConnectionTries = 4;

void CloseAll(SocketHandle a, SocketHandle b, SocketHandle c) {
  CloseSocket(a);
  CloseSocket(b);
  CloseSocket(c);
}

}  // namespace

// select waits only on sockets, so the signal is a connected pair on 127.0.0.1.
bool WakeSignal::Create() {
  Close();
  const std::uint32_t loopback = ParseIPv4("127.0.0.1");
  SocketHandle listener = OpenTcpSocket();
  SocketHandle writer = OpenTcpSocket();
  SocketHandle reader = kInvalidSocket;
  std::uint16_t port = 0;
  std::uint16_t writerPort = 0;
  if (listener == kInvalidSocket || writer == kInvalidSocket || !Bind(listener, loopback, 0) ||
      !Listen(listener, 1) || !LocalPort(listener, &port) || !Connect(writer, loopback, port) ||
      !LocalPort(writer, &writerPort)) {
    CloseAll(listener, writer, reader);
    return false;
  }
  // Another local program could connect in between: keep only our own connection.
  for (int attempt = 0; attempt < kOwnConnectionTries && reader == kInvalidSocket; ++attempt) {
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
    reader = Accept(listener, &peerAddress, &peerPort);
    if (reader == kInvalidSocket) break;
    if (peerAddress != loopback || peerPort != writerPort) {
      CloseSocket(reader);
      reader = kInvalidSocket;
    }
  }
  CloseSocket(listener);
  if (reader == kInvalidSocket || !SetNonBlocking(reader, true) || !SetNonBlocking(writer, true)) {
    CloseAll(kInvalidSocket, writer, reader);
    return false;
  }
  SetNoDelay(writer);
  readEnd_ = reader;
  writeEnd_ = writer;
  pending_ = false;
  return true;
}

void WakeSignal::Close() {
  CloseSocket(readEnd_);
  CloseSocket(writeEnd_);
  readEnd_ = kInvalidSocket;
  writeEnd_ = kInvalidSocket;
}

void WakeSignal::Signal() {
  if (writeEnd_ == kInvalidSocket || pending_.exchange(true)) return;
  const char byte = 1;
  // A full buffer is readable already, so a failed send loses nothing.
  Send(writeEnd_, &byte, 1);
}

void WakeSignal::Clear() {
  if (readEnd_ == kInvalidSocket) return;
  char bytes[64];
  while (Receive(readEnd_, bytes, sizeof bytes) > 0) {
  }
  // Only now may the next Signal send again: one that came before this line found the flag set
  // and sent nothing, but its caller's change was made before it and is seen after Clear.
  pending_ = false;
}

}  // namespace platform
}  // namespace kvlink
