// The plain-frame server: reassembles the current peer's stream and hands each payload to the
// host's MessageHandler on the engine's worker thread.
#ifndef KVLINK_PLAIN_SOCKET_SERVER_H_
#define KVLINK_PLAIN_SOCKET_SERVER_H_

#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"
#include "common/server_core.h"

namespace kvlink {

class CKvSocketServer final : public IKvSocketServer {
 public:
  static constexpr int32_t kBufferSize = kLargestFrame;

  CKvSocketServer() = default;
  CKvSocketServer(const CKvSocketServer&) = delete;
  CKvSocketServer& operator=(const CKvSocketServer&) = delete;

  // Start and Stop wait for the engine's worker, so both return E_FAIL when a handler calls
  // them from OnMessage, which runs on that worker.
  KvResult KVLINK_CALL Start(void* reserved, uint16_t port, MessageHandler* handler) override;
  KvResult KVLINK_CALL Reserved1() override { return S_OK; }
  KvResult KVLINK_CALL Reserved2() override { return S_OK; }
  KvResult KVLINK_CALL Stop() override;

  // The engine's callback; public so that tests and fuzzers can deliver bytes directly.
  static int32_t HandleEngineEvent(ConnectionId id, int32_t event, void* record);

 private:
  friend class SocketServerTestPeer;
  friend class ServerCore<CKvSocketServer>;

  // Hands over every complete frame of the delivery; E_FAIL on a wrong magic or terminator, or
  // a frame that could never fit the buffer (everything held is dropped, and the rest of the
  // delivery with it).
  KvResult ReadFrames(const unsigned char* data, int32_t length);
  void DropHeld() { heldBytes = 0; }
  // Every frame is handed over as it completes, so intake never waits for the server.
  bool IntakeStalled() const { return false; }
  bool RetryIntake() { return true; }
  // Once no callback can come: frees the buffer and forgets the handler.
  void CloseIntake();
  // Checks the terminator of a whole frame and calls the handler with its payload.
  bool HandOver(const unsigned char* frame);

  // The engine, the followed peer and the reassembly lock.
  ServerCore<CKvSocketServer> core_{this};
  // Only the unfinished frame that ended the last delivery; whole frames are read in place.
  std::unique_ptr<unsigned char[]> reassemblyBuffer;
  int32_t heldBytes = 0;
  const int32_t bufferSize = kBufferSize;
  MessageHandler* handler = nullptr;
};

}  // namespace kvlink

#endif  // KVLINK_PLAIN_SOCKET_SERVER_H_
