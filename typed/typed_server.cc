#include "typed/typed_server.h"

#include <cstring>
#include <new>

#include "boundary/factory.h"
#include "typed/delivery_feed.h"
#include "typed/typed_frame.h"

namespace kvlink {

using platform::MutexLock;

SequencedQueue* CKvQVPIPEServer::QueueFor(int32_t channel) {
  if (channel == 0) return &channel0Queue;
  if (channel == 1) return &channel1Queue;
  return nullptr;
}

CKvQVPIPEServer::~CKvQVPIPEServer() {
  Stop();   // no callback runs after this
  Reset();  // the queued blocks go back to the pool, which frees them
}

KvResult KVLINK_CALL CKvQVPIPEServer::Start(uint16_t port) {
  if (!pool.Fill()) return E_FAIL;
  if (messenger == nullptr) {
    messenger = COstMessenger::Create();
    if (messenger == nullptr) return E_FAIL;
  }
  if (reassemblyBuffer == nullptr) {
    reassemblyBuffer.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bufferSize)]);
    if (reassemblyBuffer == nullptr) return E_FAIL;
  }
  if (messenger->Start(port) < 0) return E_FAIL;
  messenger->RegisterHandler(&CKvQVPIPEServer::HandleEngineEvent, this);
  return S_OK;
}

KvResult KVLINK_CALL CKvQVPIPEServer::Reset() {
  MutexLock hold(&reassemblyLock);
  for (DataBlock* block : channel1Queue.Drain())
    pool.GiveBack(block);
  for (DataBlock* block : channel0Queue.Drain())
    pool.GiveBack(block);
  nextSequence1 = 0;
  nextSequence0 = 0;
  return S_OK;
}

KvResult KVLINK_CALL CKvQVPIPEServer::Read(int32_t channel, int32_t sequence, void* destination,
                                           int32_t* length) {
  SequencedQueue* queue = QueueFor(channel);
  if (queue == nullptr || destination == nullptr || length == nullptr) return E_FAIL;
  const DataBlock* block = queue->WaitFind(static_cast<uint32_t>(sequence));
  if (block == nullptr) return E_FAIL;
  std::memcpy(destination, block->data.get(), static_cast<std::size_t>(block->length));
  *length = block->length;
  const int64_t released = int64_t{sequence} - kReleaseDistance;
  if (released > 0) {
    DataBlock* old = queue->Take(static_cast<uint32_t>(released));
    if (old != nullptr) pool.GiveBack(old);
  }
  return S_OK;
}

KvResult KVLINK_CALL CKvQVPIPEServer::Stop() {
  // The engine goes first: once it is deleted no callback can touch the buffer or the pool.
  messenger.reset();
  pool.FreeAll();
  MutexLock hold(&reassemblyLock);
  reassemblyBuffer.reset();
  heldBytes = 0;
  return S_OK;
}

int32_t CKvQVPIPEServer::HandleEngineEvent(ConnectionId id, int32_t event, void* record) {
  if (event == EventConnected) {
    CKvQVPIPEServer* server =
        static_cast<CKvQVPIPEServer*>(static_cast<ConnectInfo*>(record)->context);
    server->currentConnection = id;  // the peer that connected last is followed
  } else if (event == EventData) {
    const DataInfo* info = static_cast<DataInfo*>(record);
    CKvQVPIPEServer* server = static_cast<CKvQVPIPEServer*>(info->context);
    if (id != server->currentConnection) return 1;
    return server->Reassemble(info->data, info->length) < 0 ? -1 : 1;
  }
  return 1;
}

KvResult CKvQVPIPEServer::Reassemble(const unsigned char* data, int32_t length) {
  MutexLock hold(&reassemblyLock);
  if (reassemblyBuffer == nullptr) return E_FAIL;
  return FeedDelivery(reassemblyBuffer.get(), bufferSize, heldBytes, data, length,
                      [this] { return ConsumeHeldFrames(); });
}

KvResult CKvQVPIPEServer::ConsumeHeldFrames() {
  unsigned char* const buffer = reassemblyBuffer.get();
  int32_t consumed = 0;
  KvResult result = S_OK;
  while (heldBytes - consumed >= typed_frame::kHeaderSize) {
    const typed_frame::HeaderView frame(buffer + consumed);
    const int32_t frameLength = frame.frameLength();
    const int32_t payloadLength = frame.payloadLength();
    // Every check the header allows before the frame is complete; any failure means the
    // stream cannot be trusted, and the reader does not search for the next frame.
    if (frame.magic() != FrameMagic || frameLength < typed_frame::kFrameLengthBias ||
        payloadLength < 0 || payloadLength > frameLength - typed_frame::kFrameLengthBias ||
        frame.wholeLength() > bufferSize) {
      heldBytes = 0;
      return E_FAIL;
    }
    const int32_t whole = frameLength + 2;
    if (heldBytes - consumed < whole) break;  // completed by later deliveries
    result = FileFrame(buffer + consumed);
    if (result < 0) break;  // the frame stays held and is filed again on the next delivery
    consumed += whole;
  }
  DropConsumed(buffer, heldBytes, consumed);
  return result;
}

KvResult CKvQVPIPEServer::FileFrame(const unsigned char* bytes) {
  const typed_frame::HeaderView frame(bytes);
  const uint8_t type = frame.type();
  const int32_t payloadLength = frame.payloadLength();
  // Other types, and payloads no block can hold, are consumed without being filed.
  if (type > 1 || payloadLength > DataBlock::kDataSize) return S_OK;
  if (pool.IsEmpty() && !pool.Fill()) return E_FAIL;
  DataBlock* block = pool.TakeFront();
  if (block == nullptr) return E_FAIL;
  uint32_t& counter = type == 0 ? nextSequence0 : nextSequence1;
  block->sequence = static_cast<int32_t>(counter);
  block->length = payloadLength;
  std::memcpy(block->data.get(), frame.payload(), static_cast<std::size_t>(payloadLength));
  SequencedQueue& queue = type == 0 ? channel0Queue : channel1Queue;
  // A number still filed (possible only after 2^32 frames) keeps its block; ours goes back.
  if (!queue.Put(block)) pool.GiveBack(block);
  ++counter;
  return S_OK;
}

}  // namespace kvlink

extern "C" KVLINK_API IKvQVPIPEServer* KVLINK_CALL CreateQVPIPEServer(void) {
  return kvlink::NewObject<kvlink::CKvQVPIPEServer, IKvQVPIPEServer>();
}
