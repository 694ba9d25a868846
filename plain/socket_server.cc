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

unsigned char* AllocateBytes(std::size_t size) {
  return new (std::nothrow) unsigned char[size];
}

}  // namespace

CKvSocketServer::CKvSocketServer() : allocate_(&AllocateBytes) {}

KvResult KVLINK_CALL CKvSocketServer::Start(void* /*reserved*/, uint16_t port,
                                            MessageHandler* newHandler) {
  // Refused before the handler changes, so that a running engine keeps its handler.
  if (core_.Refused()) return E_FAIL;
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
  return HandOver(reassemblyBuffer.get()) ? IntakeOutcome::kTaken : IntakeOutcome::kMalformed;
}

IntakeOutcome CKvSocketServer::ReadFrames(const unsigned char* data, int32_t length) {
  if (heldBytes > 0) {
    // The held frame takes only the bytes it lacks; the rest of the delivery is read in place.
    if (heldBytes < plain_frame::kHeaderSize) {
      Take(data, length, plain_frame::kHeaderSize - heldBytes);
      if (heldBytes < plain_frame::kHeaderSize) return IntakeOutcome::kTaken;
    }
    const plain_frame::HeaderView frame(reassemblyBuffer.get());
    if (!frame.WellFormed(bufferSize)) {
      heldBytes = 0;
      return IntakeOutcome::kMalformed;
    }
    const int32_t whole = static_cast<int32_t>(frame.wholeLength());
    if (!Reserve(whole)) return IntakeOutcome::kNoMemory;
    Take(data, length, whole - heldBytes);
    if (heldBytes < whole) return IntakeOutcome::kTaken;
    heldBytes = 0;
    if (!HandOver(reassemblyBuffer.get())) return IntakeOutcome::kMalformed;
  }
  while (length >= plain_frame::kHeaderSize) {
    const plain_frame::HeaderView frame(data);
    if (!frame.WellFormed(bufferSize)) return IntakeOutcome::kMalformed;
    const int32_t whole = static_cast<int32_t>(frame.wholeLength());
    if (length < whole) {
      // Shorter than its frame, which fits the buffer: completed by later deliveries.
      if (!Reserve(whole)) return IntakeOutcome::kNoMemory;
      break;
    }
    if (!HandOver(data)) return IntakeOutcome::kMalformed;
    data += whole;
    length -= whole;
  }
  if (length == 0) return IntakeOutcome::kTaken;
  // A header not yet whole needs only the least buffer until its frame's size is known.
  if (!Reserve(plain_frame::kHeaderSize)) return IntakeOutcome::kNoMemory;
  Take(data, length, length);
  return IntakeOutcome::kTaken;
}

bool CKvSocketServer::HandOver(const unsigned char* frame) {
  const plain_frame::HeaderView view(frame);
  if (!view.Terminated()) return false;
  const int32_t payloadLength = static_cast<int32_t>(view.payloadLength());
  lastFrameLarge_ = payloadLength >= kLargePayload;
  if (handler != nullptr) CallOnMessage(handler, payloadLength, view.payload());
  return true;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvSocketServer* KVLINK_CALL CreateSocketServer(void) {
  return kvlink::NewObject<kvlink::CKvSocketServer, IKvSocketServer>();
}
