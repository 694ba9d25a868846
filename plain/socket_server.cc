// See docs/internals.md, The plain intake.
#include "plain/socket_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "boundary/factory.h"
#include "plain/plain_frame.h"

namespace kvlink {

using platform::MutexLock;

namespace {

// A C host fills the handler's table by hand, so the object carries no C++ type information
// for UBSan's vptr check to compare; the call through the table is the contract.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
int32_t
CallOnMessage(MessageHandler* handler, int32_t length, const unsigned char* payload) {
  return handler->OnMessage(length, payload);
}

}  // namespace

unsigned char* CKvSocketServer::AllocateBuffer(std::size_t size) {
  return new (std::nothrow) unsigned char[size];
}

KvResult KVLINK_CALL CKvSocketServer::Start(void* /*reserved*/, uint16_t port,
                                            MessageHandler* newHandler) {
  // Refused before the handler changes, so that a running engine keeps its handler.
  if (core_.Refused()) return E_FAIL;
  core_.trace().ConfigureServer("plain-server", port);
  // The handler is in place before the engine accepts anyone: a peer accepted before it would
  // have its first frames dropped.
  {
    MutexLock hold(&core_.lock());
    handler = newHandler;
  }
  if (core_.Start(port) != S_OK) {
    // No worker runs after a refused start, so nothing has seen the new handler.
    MutexLock hold(&core_.lock());
    handler = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

KvResult KVLINK_CALL CKvSocketServer::Stop() {
  return core_.Stop();
}

void CKvSocketServer::CloseIntake() {
  reassemblyBuffer.reset();
  bufferCapacity = 0;
  heldBytes = 0;
  handler = nullptr;
}

int32_t CKvSocketServer::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  return static_cast<CKvSocketServer*>(*static_cast<void**>(record))
      ->core_.HandleEvent(id, event, record);
}

void CKvSocketServer::QueryReceiveTarget(ConnectionId id, ReceiveTarget* target) {
  static_cast<CKvSocketServer*>(target->context)->core_.NextTargetFor(id, target);
}

bool CKvSocketServer::Reserve(int32_t size) {
  if (size <= bufferCapacity) return true;
  const int32_t grown = std::max(size, kLeastBuffer);
  unsigned char* bigger = allocate_(static_cast<std::size_t>(grown));
  if (bigger == nullptr) return false;
  if (heldBytes > 0) {
    std::memcpy(bigger, reassemblyBuffer.get(), static_cast<std::size_t>(heldBytes));
  }
  reassemblyBuffer.reset(bigger);
  bufferCapacity = grown;
  return true;
}

void CKvSocketServer::Take(const unsigned char*& data, int32_t& length, int32_t wanted) {
  const int32_t taken = std::min(length, wanted);
  std::memcpy(reassemblyBuffer.get() + heldBytes, data, static_cast<std::size_t>(taken));
  heldBytes += taken;
  data += taken;
  length -= taken;
}

bool CKvSocketServer::NextTarget(unsigned char** destination, int32_t* capacity) {
  if (heldBytes < plain_frame::kHeaderSize) return false;
  // ReadFrames checked the held header and grew the buffer to the whole frame.
  const int32_t whole =
      static_cast<int32_t>(plain_frame::HeaderView(reassemblyBuffer.get()).wholeLength());
  *destination = reassemblyBuffer.get() + heldBytes;
  *capacity = whole - heldBytes;
  return true;
}

int32_t CKvSocketServer::BufferLimit() const {
  constexpr int32_t kHeader = plain_frame::kHeaderSize;
  if (heldBytes >= kHeader) {
    // The target takes the rest of this frame, and the next header follows a large one.
    const plain_frame::HeaderView frame(reassemblyBuffer.get());
    return frame.payloadLength() >= static_cast<uint32_t>(kLargePayload) ? kHeader : 0;
  }
  return lastFrameLarge_ ? kHeader - heldBytes : 0;
}

IntakeOutcome CKvSocketServer::ReceivedInto(int32_t length, int32_t capacity) {
  heldBytes += length;
  if (length < capacity) return IntakeOutcome::kTaken;
  heldBytes = 0;
  if (HandOver(reassemblyBuffer.get())) return IntakeOutcome::kTaken;
  if (core_.trace().on())
    TraceMalformed(reassemblyBuffer.get(), "terminator",
                   length - static_cast<int32_t>(
                                plain_frame::HeaderView(reassemblyBuffer.get()).wholeLength()),
                   plain_frame::HeaderView(reassemblyBuffer.get()).wholeLength());
  return IntakeOutcome::kMalformed;
}

IntakeOutcome CKvSocketServer::ReadFrames(const unsigned char* data, int32_t length) {
  const unsigned char* const start = data;  // for the trace's stream positions
  if (heldBytes > 0) {
    const IntakeOutcome outcome = CompleteHeld(data, length);
    // Still unfinished, the held frame took every byte.
    if (outcome != IntakeOutcome::kTaken || heldBytes > 0) return outcome;
  }
  // The delivery's whole frames are handed over in place.
  while (length >= plain_frame::kHeaderSize) {
    const plain_frame::HeaderView frame(data);
    if (!frame.WellFormed(bufferSize)) {
      if (core_.trace().on())
        TraceMalformed(data, frame.magic() != FrameMagic ? "magic" : "largest-frame",
                       static_cast<int32_t>(data - start), length);
      return IntakeOutcome::kMalformed;
    }
    const int32_t whole = static_cast<int32_t>(frame.wholeLength());
    if (length < whole) {
      // Shorter than its frame, which fits the buffer: completed by later deliveries.
      if (!Reserve(whole)) return IntakeOutcome::kNoMemory;
      break;
    }
    if (!HandOver(data)) {
      if (core_.trace().on())
        TraceMalformed(data, "terminator", static_cast<int32_t>(data - start), length);
      return IntakeOutcome::kMalformed;
    }
    data += whole;
    length -= whole;
  }
  if (length == 0) return IntakeOutcome::kTaken;
  // A header not yet whole needs only the least buffer until its frame's size is known.
  if (!Reserve(plain_frame::kHeaderSize)) return IntakeOutcome::kNoMemory;
  Take(data, length, length);
  return IntakeOutcome::kTaken;
}

IntakeOutcome CKvSocketServer::CompleteHeld(const unsigned char*& data, int32_t& length) {
  const int32_t heldAtStart = heldBytes;
  // The held frame takes only the bytes it lacks; the rest of the delivery is read in place.
  if (heldBytes < plain_frame::kHeaderSize) {
    Take(data, length, plain_frame::kHeaderSize - heldBytes);
    if (heldBytes < plain_frame::kHeaderSize) return IntakeOutcome::kTaken;
  }
  const plain_frame::HeaderView frame(reassemblyBuffer.get());
  if (!frame.WellFormed(bufferSize)) {
    if (core_.trace().on())
      TraceMalformed(reassemblyBuffer.get(),
                     frame.magic() != FrameMagic ? "magic" : "largest-frame", -heldAtStart,
                     heldBytes + length);
    heldBytes = 0;
    return IntakeOutcome::kMalformed;
  }
  const int32_t whole = static_cast<int32_t>(frame.wholeLength());
  if (!Reserve(whole)) return IntakeOutcome::kNoMemory;
  Take(data, length, whole - heldBytes);
  if (heldBytes < whole) return IntakeOutcome::kTaken;
  heldBytes = 0;
  if (HandOver(reassemblyBuffer.get())) return IntakeOutcome::kTaken;
  if (core_.trace().on())
    TraceMalformed(reassemblyBuffer.get(), "terminator", -heldAtStart, int64_t{whole} + length);
  return IntakeOutcome::kMalformed;
}

bool CKvSocketServer::HandOver(const unsigned char* frame) {
  const plain_frame::HeaderView view(frame);
  if (!view.Terminated()) return false;
  const int32_t payloadLength = static_cast<int32_t>(view.payloadLength());
  lastFrameLarge_ = payloadLength >= kLargePayload;
  core_.CountFrame();
  if (handler != nullptr) {
    const int32_t result = CallOnMessage(handler, payloadLength, view.payload());
    if (result < 0)
      KVLINK_TRACE_EVENT(core_.trace(), "handler.failed", "result=0x%08x length=%d",
                         static_cast<unsigned>(result), payloadLength);
  }
  return true;
}

void CKvSocketServer::TraceMalformed(const unsigned char* header, const char* rule, int32_t offset,
                                     int64_t dropped) {
  char hex[2 * plain_frame::kHeaderSize + 1];
  trace::HexBytes(header, plain_frame::kHeaderSize, hex, sizeof hex);
  KVLINK_TRACE_EVENT(core_.trace(), "stream.malformed",
                     "rule=%s bytes=%lld position=%lld header=%s", rule,
                     static_cast<long long>(dropped),
                     static_cast<long long>(core_.DeliveryPosition() + offset), hex);
}

}  // namespace kvlink

extern "C" KVLINK_API IKvSocketServer* KVLINK_CALL CreateSocketServer(void) {
  return kvlink::NewObject<kvlink::CKvSocketServer, IKvSocketServer>();
}
