// The plain-frame server: reassembles the current peer's stream and hands each payload to the
// host's MessageHandler on the engine's worker thread.
// See docs/internals.md, The plain intake.
#ifndef KVLINK_PLAIN_SOCKET_SERVER_H_
#define KVLINK_PLAIN_SOCKET_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "boundary/kvlink.h"
#include "common/server_core.h"
#include "platform/thread_annotations.h"

namespace kvlink {

class CKvSocketServer final : public IKvSocketServer, private ServerIntake {
 public:
  static constexpr int32_t kBufferSize = kLargestFrame;
  // The least the reassembly buffer grows to, so that small frames split across deliveries
  // do not make it grow byte by byte.
  static constexpr int32_t kLeastBuffer = 4096;

  // Null when `size` bytes cannot be had.
  using Allocate = unsigned char* (*)(std::size_t size);
  // The server's own: new[] without throwing.
  static unsigned char* AllocateBuffer(std::size_t size);

  // Its reassembly buffer is made by `allocate`; the factory takes the default.
  explicit CKvSocketServer(Allocate allocate = &AllocateBuffer) : allocate_(allocate) {}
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
  // The engine's receive-target query: the rest of a frame goes straight into the buffer.
  static void QueryReceiveTarget(ConnectionId id, ReceiveTarget* target);

 private:
  friend class SocketServerTestPeer;

  // The intake (ServerIntake). ReadFrames hands over every complete frame of the delivery;
  // kMalformed on a wrong magic or terminator, or a frame that could never fit the buffer
  // (everything held is dropped, and the rest of the delivery with it); kNoMemory when the
  // buffer cannot grow to the frame.
  IntakeOutcome ReadFrames(const unsigned char* data, int32_t length) override
      REQUIRES(core_.lock());
  // The rest of the unfinished frame, once its header is held.
  bool NextTarget(unsigned char** destination, int32_t* capacity) override REQUIRES(core_.lock());
  int32_t BufferLimit() const override REQUIRES(core_.lock());
  IntakeOutcome ReceivedInto(int32_t length, int32_t capacity) override REQUIRES(core_.lock());
  void DropHeld() override REQUIRES(core_.lock()) {
    heldBytes = 0;
    lastFrameLarge_ = false;
  }
  // Once no callback can come: frees the buffer and forgets the handler.
  void CloseIntake() override REQUIRES(core_.lock());
  // Every frame is handed over as it completes, so intake never waits for the server.
  bool RetryIntake() override { return true; }
  // ReadFrames' first step, moving data and length past the bytes it takes: the frame held
  // from earlier deliveries takes the bytes it lacks, and is handed over once whole.
  IntakeOutcome CompleteHeld(const unsigned char*& data, int32_t& length) REQUIRES(core_.lock());
  // Checks the terminator of a whole frame and calls the handler with its payload.
  bool HandOver(const unsigned char* frame) REQUIRES(core_.lock());
  int32_t HeldBytesForTrace() const override REQUIRES(core_.lock()) { return heldBytes; }
  // One stream.malformed line: the rule the header broke, at `offset` in this delivery (negative
  // for a header held from earlier ones), and how many bytes go with it.
  void TraceMalformed(const unsigned char* header, const char* rule, int32_t offset,
                      int64_t dropped) REQUIRES(core_.lock());
  // Grows the buffer, keeping the held bytes, to take `size`; false when it cannot.
  bool Reserve(int32_t size) REQUIRES(core_.lock());
  // Moves up to `wanted` delivered bytes behind the held ones; the buffer has room.
  void Take(const unsigned char*& data, int32_t& length, int32_t wanted) REQUIRES(core_.lock());

  // The engine, the followed peer and the reassembly lock.
  ServerCore core_{this, &HandleEngineEvent, &QueryReceiveTarget, this};
  // Only the unfinished frame that ended the last delivery; whole frames are read in place.
  // Made when a frame first spans deliveries, grown to the largest such frame, kept until Stop.
  // Like everything of the intake down to handler, guarded by the reassembly lock.
  std::unique_ptr<unsigned char[]> reassemblyBuffer GUARDED_BY(core_.lock());
  int32_t bufferCapacity GUARDED_BY(core_.lock()) = 0;
  int32_t heldBytes GUARDED_BY(core_.lock()) = 0;
  // The last frame handed over carried kLargePayload or more.
  bool lastFrameLarge_ GUARDED_BY(core_.lock()) = false;
  const int32_t bufferSize = kBufferSize;  // the largest frame the buffer grows to
  MessageHandler* handler GUARDED_BY(core_.lock()) = nullptr;
  const Allocate allocate_;  // set once at construction, so read without the lock
};

}  // namespace kvlink

#endif  // KVLINK_PLAIN_SOCKET_SERVER_H_
