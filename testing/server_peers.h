// Test-only views of the two servers' private state, and their engine callback fed directly.
// Every read of reassembly state takes the server's reassembly lock, as the worker does.
#ifndef KVLINK_TESTING_SERVER_PEERS_H_
#define KVLINK_TESTING_SERVER_PEERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plain/socket_server.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "testing/messenger_peer.h"
#include "transport/messenger.h"
#include "typed/block_pool.h"
#include "typed/typed_server.h"

namespace kvlink {

// The pool's counts, each read under the pool's lock.
class BlockPoolTestPeer {
 public:
  explicit BlockPoolTestPeer(BlockPool& pool) : pool_(pool) {}

  // Free blocks, of every class or of one.
  std::size_t Count() {
    platform::MutexLock hold(&pool_.poolLock);
    std::size_t count = 0;
    for (const BlockPool::FreeList& list : pool_.lists)
      count += list.count;
    return count;
  }
  std::size_t Count(int sizeClass) {
    platform::MutexLock hold(&pool_.poolLock);
    return sizeClass >= 0 && sizeClass < BlockPool::kClassCount ? pool_.lists[sizeClass].count : 0;
  }
  std::size_t RetainedBytes() {
    platform::MutexLock hold(&pool_.poolLock);
    return pool_.retainedBytes;
  }
  // Whether a release in bulk is being drained.
  bool Draining() {
    platform::MutexLock hold(&pool_.poolLock);
    return pool_.draining;
  }
  // Blocks taken and not yet given back.
  std::size_t InUse() {
    platform::MutexLock hold(&pool_.poolLock);
    return pool_.inUse;
  }

 private:
  BlockPool& pool_;
};

// The engine of a server's core while started, else null.
class ServerCoreTestPeer {
 public:
  static COstMessenger* engine(const ServerCore& core) { return core.messenger_.get(); }
};

// What a connect and a delivery to a server's engine callback look like.
template <typename Server>
int32_t DeliverConnected(Server* server, ConnectionId id) {
  ConnectInfo info{};
  info.context = server;
  return Server::HandleEngineEvent(id, EventConnected, &info);
}

template <typename Server>
int32_t DeliverData(Server* server, ConnectionId id, const unsigned char* data, int32_t length) {
  DataInfo info{server, length, const_cast<unsigned char*>(data)};
  return Server::HandleEngineEvent(id, EventData, &info);
}

class TypedServerTestPeer {
 public:
  explicit TypedServerTestPeer(CKvQVPIPEServer& server) : server_(server) {}

  std::size_t poolCount() { return BlockPoolTestPeer(server_.pool).Count(); }
  std::size_t blocksInUse() { return BlockPoolTestPeer(server_.pool).InUse(); }
  // What the blocks in use count against the bound, and the bound the last Start read.
  std::size_t chargedBytes() {
    return server_.pool.ChargedBytes(CKvQVPIPEServer::kFrameOverheadBytes);
  }
  uint64_t maxBytes() {
    platform::MutexLock hold(&server_.core_.lock());
    return server_.maxBytes_;
  }
  bool hasEngine() { return engine() != nullptr; }
  COstMessenger* engine() { return ServerCoreTestPeer::engine(server_.core_); }
  SequencedQueue* queue(int channel) { return server_.QueueFor(channel); }
  // Whether a Read that waits now would leave the frame to the worker as inside a stream.
  bool inStream() { return server_.FramesStreaming(); }
  // The peers the running engine holds.
  int32_t acceptedCount() { return MessengerTestPeer(engine()).acceptedCount(); }
  bool engineHasReceiveBuffer() { return MessengerTestPeer(engine()).hasReceiveBuffer(); }
  int32_t heldBytes() {
    platform::MutexLock hold(&server_.core_.lock());
    return server_.HeldBytes();
  }
  void DropHeld() {
    platform::MutexLock hold(&server_.core_.lock());
    server_.DropHeld();
  }
  // How many frames of the channel were filed since the last Reset.
  uint32_t nextSequence(int channel) {
    platform::MutexLock hold(&server_.core_.lock());
    return channel == 0 ? server_.nextSequence0 : server_.nextSequence1;
  }
  // nextSequence once it has not moved for quietMs.
  uint32_t SettledSequence(int channel, int quietMs) {
    uint32_t last = nextSequence(channel);
    for (;;) {
      platform::SleepMilliseconds(quietMs);
      const uint32_t now = nextSequence(channel);
      if (now == last) return now;
      last = now;
    }
  }
  void SetNextSequence(int channel, uint32_t next) {
    platform::MutexLock hold(&server_.core_.lock());
    (channel == 0 ? server_.nextSequence0 : server_.nextSequence1) = next;
  }
  bool filed(int channel, uint32_t sequence) {
    return server_.QueueFor(channel)->Contains(sequence);
  }
  const DataBlock* block(int channel, uint32_t sequence) {
    return server_.QueueFor(channel)->Find(sequence);
  }
  // No number below 64 is filed: more than any test files.
  bool queueEmpty(int channel) {
    for (uint32_t n = 0; n < 64; ++n) {
      if (filed(channel, n)) return false;
    }
    return true;
  }
  // Takes every block of one size class out of the pool in order, then gives them all back in
  // the same order.
  std::vector<DataBlock*> PoolInOrder(int sizeClass) {
    std::vector<DataBlock*> blocks;
    const int32_t length = BlockPool::CapacityOf(sizeClass);
    for (std::size_t n = BlockPoolTestPeer(server_.pool).Count(sizeClass); n > 0; --n)
      blocks.push_back(server_.pool.Take(length));
    for (DataBlock* block : blocks)
      server_.pool.GiveBack(block);
    return blocks;
  }
  // Fills the pool, which keeps no block yet, with free blocks of one class, until it keeps so
  // much that a block of the largest class given back is freed.
  void FillPool(int sizeClass) {
    const std::size_t largest = BlockPool::BlockBytes(BlockPool::kClassCount - 1);
    std::vector<DataBlock*> blocks;
    while (BlockPoolTestPeer(server_.pool).RetainedBytes() +
               blocks.size() * BlockPool::BlockBytes(sizeClass) + largest <=
           BlockPool::kRetainedBytes)
      blocks.push_back(server_.pool.Take(BlockPool::CapacityOf(sizeClass)));
    for (DataBlock* block : blocks)
      server_.pool.GiveBack(block);
  }
  int32_t Connected(ConnectionId id) { return DeliverConnected(&server_, id); }
  int32_t Deliver(ConnectionId id, std::vector<unsigned char> bytes) {
    return DeliverData(&server_, id, bytes.data(), static_cast<int32_t>(bytes.size()));
  }

 private:
  CKvQVPIPEServer& server_;
};

class SocketServerTestPeer {
 public:
  explicit SocketServerTestPeer(CKvSocketServer& server) : server_(server) {}

  // The peers the running engine holds.
  int32_t acceptedCount() { return MessengerTestPeer(engine()).acceptedCount(); }
  int32_t heldBytes() {
    platform::MutexLock hold(&server_.core_.lock());
    return server_.heldBytes;
  }
  void DropHeld() {
    platform::MutexLock hold(&server_.core_.lock());
    server_.DropHeld();
  }
  // The reassembly buffer's size: 0 until a frame spans deliveries.
  int32_t bufferCapacity() {
    platform::MutexLock hold(&server_.core_.lock());
    return server_.bufferCapacity;
  }
  COstMessenger* engine() { return ServerCoreTestPeer::engine(server_.core_); }

 private:
  CKvSocketServer& server_;
};

}  // namespace kvlink

#endif  // KVLINK_TESTING_SERVER_PEERS_H_
