#include "common/client_core.h"

#include <algorithm>
#include <chrono>

namespace kvlink {

int32_t ClientCore::ClientEventCallback(ConnectionId /*id*/, int32_t event, void* record) {
  if (event == EventConnected) {
    ClientCore* client = static_cast<ClientCore*>(static_cast<ConnectInfo*>(record)->context);
    client->connected = true;
  }
  return 1;  // data from the server is dropped; closures leave `connected` set
}

namespace {

// The spans that cover bytes [offset, offset + length) of the frame made of `parts`.
int32_t CutPiece(const platform::SendSpan* parts, int32_t count, int32_t offset, int32_t length,
                 platform::SendSpan* piece) {
  int32_t pieceCount = 0;
  int32_t partStart = 0;
  for (int32_t i = 0; i < count && length > 0; ++i) {
    const int32_t partEnd = partStart + parts[i].length;
    if (offset < partEnd) {
      const int32_t skip = offset - partStart;
      const int32_t taken = std::min(length, parts[i].length - skip);
      piece[pieceCount++] =
          platform::SendSpan{static_cast<const unsigned char*>(parts[i].data) + skip, taken};
      offset += taken;
      length -= taken;
    }
    partStart = partEnd;
  }
  return pieceCount;
}

}  // namespace

KvResult ClientCore::Open(const char* address, uint16_t port) {
  if (address == nullptr) return E_FAIL;
  platform::MutexLock hold(&sendLock_);
  if (messenger == nullptr) {
    std::unique_ptr<COstMessenger> made = COstMessenger::Create();
    if (made == nullptr) return E_FAIL;
    // The worker only notes the connect and drops what the server sends.
    made->SetWorkerStackBytes(COstMessenger::kLibraryWorkerStackBytes);
    platform::MutexLock engine(&engineLock_);
    messenger = std::move(made);
  }
  std::string previousAddress;
  try {
    previousAddress = serverAddress;
    serverAddress = address;
  } catch (...) {
    return E_FAIL;
  }
  const uint16_t previousPort = serverPort;
  serverPort = port;
  if (engineStarted_) return S_OK;  // the running engine serves the new address
  if (messenger->Start(0) < 0) {
    // Nothing changes: the engine could not start (no wake-up signal, say).
    serverAddress.swap(previousAddress);
    serverPort = previousPort;
    return E_FAIL;
  }
  engineStarted_ = true;
  return S_OK;
}

KvResult ClientCore::Connect() {
  platform::MutexLock hold(&sendLock_);
  if (messenger == nullptr) return E_FAIL;
  // The client refers to one connection only; an earlier one would stay open unreferenced.
  const ConnectionId previous = connectionId;
  if (previous > 0) messenger->CloseConnection(previous);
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
  // Not sendLock_: the engine's close ends a frame in progress instead of waiting for it.
  platform::MutexLock engine(&engineLock_);
  if (messenger == nullptr) return E_FAIL;
  return messenger->CloseConnection(id) > 0 ? S_OK : E_FAIL;
}

void ClientCore::Close() {
  {
    // The engine's Stop makes a frame in progress fail, so sendLock_ is free soon after.
    platform::MutexLock engine(&engineLock_);
    if (messenger != nullptr) messenger->Stop();
  }
  platform::MutexLock hold(&sendLock_);
  platform::MutexLock engine(&engineLock_);
  serverAddress.clear();
  if (messenger != nullptr) {
    messenger->Stop();
    messenger.reset();
  }
  engineStarted_ = false;
}

KvResult ClientCore::SendFrame(const platform::SendSpan* parts, int32_t count) {
  if (count < 0 || count > kMaxFrameParts) return E_FAIL;
  int64_t frameSize = 0;
  for (int32_t i = 0; i < count; ++i)
    frameSize += parts[i].length;
  if (frameSize > kMaxFrameSize) return E_FAIL;
  platform::MutexLock hold(&sendLock_);
  if (messenger == nullptr) return E_FAIL;
  if (!connected) return S_OK;  // never connected: nothing is sent
  // One time-out for the whole frame: a peer that reads a trickle cannot stretch it piece by
  // piece. A time-out of 0 or below goes to the engine as it is (1 ms a piece, or no limit).
  using Clock = std::chrono::steady_clock;
  const int32_t frameTimeout = timeout;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(frameTimeout);
  int32_t offset = 0;
  int32_t remaining = static_cast<int32_t>(frameSize);
  while (remaining > 0) {
    const ConnectionId id = connectionId;
    int32_t left = frameTimeout;
    if (frameTimeout > 0) {
      // Rounded up, so that a fresh frame hands over its full time-out.
      const int64_t leftMs =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (leftMs <= 0) {
        // Out of time part way: the receiver would misread everything behind a torn frame.
        messenger->CloseConnection(id);
        return E_FAIL;
      }
      left = static_cast<int32_t>(std::min<int64_t>(leftMs, frameTimeout));
    }
    const int32_t piece = std::min(remaining, kMaxPiece);
    platform::SendSpan spans[kMaxFrameParts];
    const int32_t spanCount = CutPiece(parts, count, offset, piece, spans);
    const int32_t sent = testSender_ != nullptr ? testSender_->SendPiece(id, spans, spanCount, left)
                                                : messenger->SendGather(id, spans, spanCount, left);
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
