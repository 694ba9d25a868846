// The poll cycle: read every connected slot, then every outgoing connection, then accept at
// most one connection, each wait bounded by kPollTimeoutMs.
#include <vector>

#include "transport/messenger.h"

namespace kvlink {

using platform::kInvalidSocket;
using platform::MutexLock;
using platform::PollEntry;
using platform::SocketHandle;

namespace {

// A read set of at most kMaxPollEntries distinct sockets, filled in table order.
class ReadSet {
 public:
  void Add(SocketHandle socket) {
    if (count_ == platform::kMaxPollEntries) return;
    for (int i = 0; i < count_; ++i) {
      if (entries_[i].socket == socket) return;
    }
    entries_[count_++] = PollEntry{socket, platform::kReadable, 0};
  }
  bool empty() const { return count_ == 0; }
  // The cycle does not look at the result: a failed wait leaves nothing marked ready.
  void Wait(int timeout_ms) { platform::WaitForReadiness(entries_, count_, timeout_ms); }
  bool IsReady(SocketHandle socket) const {
    for (int i = 0; i < count_; ++i) {
      if (entries_[i].socket == socket) return entries_[i].ready != 0;
    }
    return false;
  }

 private:
  PollEntry entries_[platform::kMaxPollEntries];
  int count_ = 0;
};

}  // namespace

int32_t COstMessenger::Poll() {
  bool active = false;
  stateLock.Lock();
  PollSlots(&active);
  PollOutgoing(&active);
  if (listenSocket == kInvalidSocket || acceptedCount >= kSlotCount) {
    stateLock.Unlock();
    // Nothing to read and nothing to accept: keep an idle engine from spinning.
    if (!active) platform::SleepMilliseconds(1);
    return 1;
  }
  AcceptOne();
  stateLock.Unlock();
  return 1;
}

void COstMessenger::ReleaseSlot(ListenSlot* slot) {
  --acceptedCount;
  platform::CloseSocket(slot->socket);
  slot->socket = kInvalidSocket;
  slot->connected = false;
}

void COstMessenger::PollSlots(bool* active) {
  ReadSet readSet;
  for (auto& entry : slots) {
    if (!entry.second.connected) continue;
    *active = true;
    readSet.Add(entry.second.socket);
  }
  if (readSet.empty()) return;
  readSet.Wait(kPollTimeoutMs);
  for (auto& entry : slots) {
    ListenSlot& slot = entry.second;
    if (!slot.connected || !readSet.IsReady(slot.socket)) continue;
    const int received = platform::Receive(slot.socket, receiveBuffer.get(), kReceiveBufferSize);
    if (received > 0) {
      DataInfo info{slot.context, received, receiveBuffer.get()};
      slot.callback(slot.id, EventData, &info);
    } else if (received == 0) {
      MutexLock thread(&threadLock);
      ReleaseSlot(&slot);
      ErrorInfo info{slot.context, 0};
      slot.callback(slot.id, EventClosed, &info);
    } else {
      const int error = platform::LastSocketError();
      lastError = error;
      ErrorInfo info{slot.context, error};
      if (platform::IsWouldBlock(error)) {
        slot.callback(slot.id, EventWouldBlock, &info);
      } else {
        MutexLock thread(&threadLock);
        ReleaseSlot(&slot);
        slot.callback(slot.id, EventError, &info);
      }
    }
  }
}

void COstMessenger::PollOutgoing(bool* active) {
  if (outgoing.empty()) return;
  *active = true;
  ReadSet readSet;
  for (auto& entry : outgoing)
    readSet.Add(entry.second.socket);
  readSet.Wait(kPollTimeoutMs);
  std::vector<ConnectionId> closingIds;
  for (auto& entry : outgoing) {
    OutgoingConnection& connection = entry.second;
    if (!readSet.IsReady(connection.socket)) continue;
    const int received =
        platform::Receive(connection.socket, receiveBuffer.get(), kReceiveBufferSize);
    if (received > 0) {
      DataInfo info{connection.context, received, receiveBuffer.get()};
      connection.callback(connection.id, EventData, &info);
    } else if (received == 0) {
      closingIds.push_back(connection.id);
      ErrorInfo info{connection.context, 0};
      connection.callback(connection.id, EventClosed, &info);
    } else {
      const int error = platform::LastSocketError();
      lastError = error;
      ErrorInfo info{connection.context, error};
      if (platform::IsWouldBlock(error)) {
        connection.callback(connection.id, EventWouldBlock, &info);
      } else {
        closingIds.push_back(connection.id);
        connection.callback(connection.id, EventError, &info);
      }
    }
  }
  if (closingIds.empty()) return;
  MutexLock thread(&threadLock);
  for (ConnectionId id : closingIds) {
    auto found = outgoing.find(id);
    if (found == outgoing.end()) continue;
    platform::CloseSocket(found->second.socket);
    outgoing.erase(found);
  }
}

void COstMessenger::AcceptOne() {
  PollEntry entry{listenSocket, platform::kReadable, 0};
  platform::WaitForReadiness(&entry, 1, kPollTimeoutMs);
  if (entry.ready == 0) return;
  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;
  const SocketHandle socket = platform::Accept(listenSocket, &peerAddress, &peerPort);
  if (socket == kInvalidSocket) return;
  MutexLock thread(&threadLock);
  ListenSlot* chosen = nullptr;
  for (auto& slot : slots) {
    if (!slot.second.connected) {
      chosen = &slot.second;
      break;
    }
  }
  if (chosen == nullptr) {
    // No slot free, or none registered yet: nobody is told.
    platform::CloseSocket(socket);
    return;
  }
  chosen->connected = true;
  chosen->peerPort = peerPort;
  chosen->peerAddress = peerAddress;
  chosen->socket = socket;
  if (blockingMode) {
    if (!platform::SetNonBlocking(socket, false)) lastError = platform::LastSocketError();
    if (!platform::SetLinger(socket, kLingerSeconds)) lastError = platform::LastSocketError();
  }
  ConnectInfo info;
  info.context = chosen->context;
  platform::FormatIPv4(peerAddress, info.address);
  info.port = chosen->peerPort;
  chosen->callback(chosen->id, EventConnected, &info);
  ++acceptedCount;
}

}  // namespace kvlink
