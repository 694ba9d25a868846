// What the typed-frame and plain-frame clients share: the engine, the send buffer, the
// server's address, the connection, and sending a built frame in engine-sized pieces.
#ifndef KVLINK_TYPED_CLIENT_CORE_H_
#define KVLINK_TYPED_CLIENT_CORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "boundary/kvlink.h"
#include "platform/mutex.h"
#include "transport/messenger.h"

namespace kvlink {

// Where a client's pieces go; the engine by default, a fake in tests.
class PieceSender {
 public:
  virtual int32_t SendPiece(ConnectionId id, const unsigned char* data, int32_t length,
                            int32_t timeoutMs) = 0;

 protected:
  ~PieceSender() = default;
};

class ClientCore {
 public:
  static constexpr int32_t kBufferSize = 8294400;
  static constexpr int32_t kMaxPiece = COstMessenger::kReceiveBufferSize;
  static constexpr int32_t kTimeoutMs = 10000;
  static constexpr uint16_t kDefaultPort = 80;

  ClientCore() = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  KvResult Open(const char* address, uint16_t port);
  KvResult Connect();
  KvResult Disconnect();
  // Stops and releases the engine and the buffer; the connection fields stay.
  void Close();

  bool ready() const { return messenger != nullptr && sendBuffer != nullptr; }
  unsigned char* buffer() { return sendBuffer.get(); }
  // Sends the first frameSize bytes of the buffer; the caller holds lock() and built the frame.
  // A frame that fails part way closes its connection, so no torn frame is followed by more.
  KvResult SendBuffered(int32_t frameSize);
  platform::RecursiveMutex* lock() { return &this->sendLock; }

  // Test seam: the sink for pieces in place of the engine (null restores the engine).
  void SetPieceSenderForTesting(PieceSender* sender) { testSender = sender; }
  COstMessenger* engine() { return messenger.get(); }
  ConnectionId connection() const { return connectionId; }

 private:
  static int32_t ClientEventCallback(ConnectionId id, int32_t event, void* record);

  std::unique_ptr<COstMessenger> messenger;
  std::unique_ptr<unsigned char[]> sendBuffer;
  const int32_t bufferSize = kBufferSize;
  std::string serverAddress;
  uint16_t serverPort = kDefaultPort;
  const int32_t timeout = kTimeoutMs;
  std::atomic<ConnectionId> connectionId{0};
  std::atomic<bool> connected{false};
  platform::RecursiveMutex sendLock;
  PieceSender* testSender = nullptr;
};

}  // namespace kvlink

#endif  // KVLINK_TYPED_CLIENT_CORE_H_
