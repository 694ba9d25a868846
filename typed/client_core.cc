#include "typed/client_core.h"

#include <algorithm>
#include <new>

namespace kvlink {

int32_t ClientCore::ClientEventCallback(ConnectionId /*id*/, int32_t event, void* record) {
  if (event == EventConnected) {
    ClientCore* client = static_cast<ClientCore*>(static_cast<ConnectInfo*>(record)->context);
    client->connected = true;
  }
  return 1;  // data from the server is dropped; closures leave `connected` set
}

KvResult ClientCore::Open(const char* address, uint16_t port) {
  if (address == nullptr) return E_FAIL;
  if (messenger == nullptr) {
    messenger = COstMessenger::Create();
    if (messenger == nullptr) return E_FAIL;
  }
  if (sendBuffer == nullptr) {
    sendBuffer.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bufferSize)]);
    if (sendBuffer == nullptr) return E_FAIL;
  }
  try {
    serverAddress = address;
  } catch (...) {
    return E_FAIL;
  }
  serverPort = port;
  return messenger->Start(0) < 0 ? E_FAIL : S_OK;
}

KvResult ClientCore::Connect() {
  if (!ready()) return E_FAIL;
  // Widened without sign: the upper half, a local port to bind, stays 0.
  const int32_t id = messenger->Connect(serverAddress.c_str(), uint32_t{serverPort},
                                        &ClientCore::ClientEventCallback, this, timeout);
  if (id < 0) return E_FAIL;
  connectionId = id;
  return S_OK;
}

KvResult ClientCore::Disconnect() {
  const ConnectionId id = connectionId;
  if (id <= 0) return S_OK;
  if (messenger == nullptr) return E_FAIL;
  return messenger->CloseConnection(id) > 0 ? S_OK : E_FAIL;
}

void ClientCore::Close() {
  serverAddress.clear();
  if (messenger != nullptr) {
    messenger->Stop();
    messenger.reset();
  }
  sendBuffer.reset();
}

KvResult ClientCore::SendBuffered(int32_t frameSize) {
  int32_t offset = 0;
  int32_t remaining = frameSize;
  while (remaining > 0) {
    const int32_t piece = std::min(remaining, kMaxPiece);
    if (!connected) break;  // never connected: the frame is built and not sent
    const ConnectionId id = connectionId;
    const int32_t sent = testSender != nullptr
                             ? testSender->SendPiece(id, sendBuffer.get() + offset, piece, timeout)
                             : messenger->Send(id, sendBuffer.get() + offset, piece, timeout);
    if (sent <= 0) {
      // The engine may have put part of this piece on the wire before failing; the
      // receiver would misread everything behind a torn frame, so the connection goes.
      messenger->CloseConnection(id);
      return E_FAIL;
    }
    offset += sent;
    remaining -= sent;
  }
  return S_OK;
}

}  // namespace kvlink
