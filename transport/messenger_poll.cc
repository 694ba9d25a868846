// The poll cycle: one wait over every socket the engine looks at, then one receive from each
// ready connected slot, then from each ready outgoing connection, then at most one accept.
// See docs/internals.md, The phases of one cycle, and Closing a socket a wait holds.
#include <chrono>
#include <new>
#include <vector>

#include "transport/messenger.h"

namespace kvlink {

using platform::kInvalidSocket;
using platform::MutexLock;
using platform::PollEntry;
using platform::SocketHandle;

int32_t COstMessenger::Poll() {
  // A leader whose cycle the worker took back may still wait on its own set when it runs again.
  const bool onWorker = OnWorkerThread();
  CycleWait& cycle = onWorker ? workerWait : leaderWait;
  const unsigned waiter = onWorker ? kWorkerWaits : kLeaderWaits;
  int waitMs = platform::kWaitForever;
  if (!GatherStep(&cycle, waiter, &waitMs)) return 1;
  // Without the lock host operations stay quick while the cycle waits; what they change they
  // signal, and what the wait saw is checked against the tables again before it is used.
  const int ready = platform::WaitForReadiness(
      cycle.entries.data(), static_cast<int>(cycle.entries.size()), TimerWaitMs(waitMs));
  LeaveWait(waiter);
  if (ready < 0) {
    // A socket closed under the wait: the next cycle waits on fresh sockets.
    platform::SleepMilliseconds(kPollTimeoutMs);
    return 1;
  }
  if (ready > 0) HandleStep(cycle, ready);
  return 1;
}

bool COstMessenger::GatherStep(CycleWait* cycle, unsigned waiter, int* waitMs) {
  if (!BeginCycleStep()) return false;
  const StepEnd step{this};
  MutexLock state(&stateLock);
  FireTimerIfDue();
  GatherWaitSet(cycle);
  ReleaseIdleReceiveBuffer();
  // Start made the wake-up; it ends the wait whenever a host operation changes the tables.
  cycle->entries.push_back(PollEntry{wake.handle(), platform::kReadable, 0});
  cycle->targets.push_back(kWakeTarget);
  *waitMs = WaitBoundMs(waiter == kWorkerWaits);
  MutexLock guard(&waitGuard);
  waitingCycles |= waiter;
  return true;
}

int COstMessenger::WaitBoundMs(bool onWorker) {
  int waitMs = platform::kWaitForever;
  // A paused listener comes back once its pause is over, so the wait ends then.
  if (listenSocket != kInvalidSocket && acceptedCount < kSlotCount &&
      std::chrono::steady_clock::now() < acceptPausedUntil) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        acceptPausedUntil - std::chrono::steady_clock::now());
    waitMs = static_cast<int>(left.count());
  }
  // A leader looks again within its limit, so that once taken back it leaves soon after it
  // runs, even when the worker's wait has consumed the wake-up meant for both.
  const int limitMs = LeadLimitMs();
  if (!onWorker && (waitMs < 0 || waitMs > limitMs)) waitMs = limitMs;
  return waitMs;
}

void COstMessenger::HandleStep(const CycleWait& cycle, int ready) {
  // Taken back meanwhile: what the wait saw, the wake-up included, is the worker's to handle.
  if (!BeginCycleStep()) return;
  const StepEnd step{this};
  if (cycle.entries.back().ready != 0) {
    wake.Clear();
    if (ready == 1) return;  // only woken: the next cycle waits on what changed
  }
  MutexLock state(&stateLock);
  HandleReady(cycle);
}

void COstMessenger::HandleReady(const CycleWait& cycle) {
  const std::size_t count = cycle.entries.size();
  std::size_t i = 0;
  for (; i < count && cycle.targets[i] >= 0 && cycle.targets[i] < kFirstOutgoingId; ++i) {
    if (cycle.entries[i].ready != 0) ReceiveFromSlot(cycle.targets[i], cycle.entries[i].socket);
  }
  std::vector<ConnectionId> closingIds;
  for (; i < count && cycle.targets[i] >= kFirstOutgoingId; ++i) {
    if (cycle.entries[i].ready != 0)
      ReceiveFromOutgoing(cycle.targets[i], cycle.entries[i].socket, &closingIds);
  }
  if (!closingIds.empty()) CloseEndedOutgoing(closingIds);
  if (i < count && cycle.targets[i] == kListenTarget && cycle.entries[i].ready != 0 &&
      listenSocket != kInvalidSocket && acceptedCount < kSlotCount) {
    AcceptOne();
  }
}

void COstMessenger::CloseEndedOutgoing(const std::vector<ConnectionId>& closingIds) {
  for (ConnectionId id : closingIds) {
    // A Send in progress on it holds threadLock: it sees this and gives up.
    closingConnection = id;
    MutexLock thread(&threadLock);
    closingConnection = kNoConnection;
    auto found = outgoing.find(id);
    if (found == outgoing.end()) continue;
    // The peer ended its side but may still read: what it has not read yet goes out after.
    CloseUnwatched(found->second.socket);
    outgoing.erase(found);
  }
}

void COstMessenger::LeaveWait(unsigned waiter) {
  std::vector<SocketHandle> closes;
  {
    MutexLock guard(&waitGuard);
    waitingCycles &= ~waiter;
    for (auto entry = unwatchedCloses.begin(); entry != unwatchedCloses.end();) {
      entry->heldBy &= ~waiter;
      if (entry->heldBy != 0) {
        ++entry;
        continue;
      }
      closes.push_back(entry->socket);
      entry = unwatchedCloses.erase(entry);
    }
  }
  for (SocketHandle socket : closes)
    platform::CloseWithoutWaiting(socket);
}

void COstMessenger::CloseUnwatched(SocketHandle socket) {
  {
    MutexLock guard(&waitGuard);
    // Only the waits under way may hold it: every later one gathers from the tables.
    if (waitingCycles != 0) {
      unwatchedCloses.push_back(UnwatchedClose{socket, waitingCycles});
      socket = kInvalidSocket;
    }
  }
  if (socket == kInvalidSocket) {
    wake.Signal();  // the waits end, and the last of them to leave closes it
    return;
  }
  platform::CloseWithoutWaiting(socket);
}

void COstMessenger::WakePoll() {
  wake.Signal();
}

void COstMessenger::GatherWaitSet(CycleWait* cycle) {
  cycle->entries.clear();
  cycle->targets.clear();
  auto add = [cycle](SocketHandle socket, ConnectionId target) {
    cycle->entries.push_back(PollEntry{socket, platform::kReadable, 0});
    cycle->targets.push_back(target);
  };
  for (const auto& entry : slots) {
    if (entry.second.connected && pausedIds.count(entry.first) == 0)
      add(entry.second.socket, entry.first);
  }
  for (const auto& entry : outgoing) {
    if (pausedIds.count(entry.first) == 0) add(entry.second.socket, entry.first);
  }
  // No room for a connection: peers wait in the backlog until a slot frees.
  if (listenSocket != kInvalidSocket && acceptedCount < kSlotCount &&
      std::chrono::steady_clock::now() >= acceptPausedUntil) {
    add(listenSocket, kListenTarget);
  }
}

void COstMessenger::ReleaseSlot(ListenSlot* slot) {
  --acceptedCount;
  // Under both locks on the cycle: a close that waited for the peer would hold up everyone.
  CloseUnwatched(slot->socket);
  slot->socket = kInvalidSocket;
  slot->connected = false;
}

bool COstMessenger::MakeReceiveBuffer() {
  if (receiveBuffer == nullptr)
    receiveBuffer.reset(new (std::nothrow) unsigned char[kReceiveBufferSize]);
  return receiveBuffer != nullptr;
}

int COstMessenger::ReceiveIntoBuffer(SocketHandle socket, int32_t length) {
  if (!MakeReceiveBuffer()) {
    platform::SetLastSocketError(platform::NoBufferSpaceError());
    return -1;
  }
  return platform::ReceiveNoWait(socket, receiveBuffer.get(), length);
}

void COstMessenger::ReleaseIdleReceiveBuffer() {
  if (receiveBuffer != nullptr && acceptedCount == 0 && outgoing.empty()) receiveBuffer.reset();
}

void COstMessenger::ReceiveFromSlot(ConnectionId id, SocketHandle socket) {
  auto found = slots.find(id);
  // An earlier callback of this cycle, or a host before it, may have closed the connection.
  if (found == slots.end() || !found->second.connected || found->second.socket != socket) return;
  if (pausedIds.count(id) != 0) return;  // paused after the wait began
  ListenSlot& slot = found->second;
  ReceiveTarget target{slot.context, nullptr, 0, 0};
  if (receiveTargetQuery != nullptr) receiveTargetQuery(id, &target);
  int32_t direct = 0;
  const int received = ReceiveForSlot(socket, target, &direct);
  if (direct > 0) {
    DataInfo info{slot.context, direct, target.destination};
    const int32_t taken = slot.callback(slot.id, EventDataInto, &info);
    // A callback that ended the connection leaves nobody for the bytes behind, and one that
    // failed the delivery drops them with the rest of it, as if they had come in one piece.
    if (received == direct || taken < 0 || !slot.connected || slot.socket != socket) return;
  }
  if (received > 0) {
    DataInfo info{slot.context, received - direct, receiveBuffer.get()};
    slot.callback(slot.id, EventData, &info);
  } else if (received == 0) {
    EndSlot(id, &slot, EventClosed, 0);
  } else {
    const int error = platform::LastSocketError();
    lastError = error;
    if (platform::IsWouldBlock(error)) {
      ErrorInfo info{slot.context, error};
      slot.callback(slot.id, EventWouldBlock, &info);
    } else {
      EndSlot(id, &slot, EventError, error);
    }
  }
}

int COstMessenger::ReceiveForSlot(SocketHandle socket, const ReceiveTarget& target,
                                  int32_t* direct) {
  const int32_t bufferBytes = BufferBytesFor(target);
  if (target.destination == nullptr || target.capacity <= 0) {
    return ReceiveIntoBuffer(socket, bufferBytes);
  }
  // One receive as before: what the target cannot take lands in the receive buffer, or waits
  // in TCP while the buffer cannot be made.
  const int spanCount = MakeReceiveBuffer() ? platform::kMaxReceiveSpans : 1;
  const platform::ReceiveSpan spans[platform::kMaxReceiveSpans] = {
      {target.destination, target.capacity}, {receiveBuffer.get(), bufferBytes}};
  const int received = platform::ReceiveScatterNoWait(socket, spans, spanCount);
  if (received > 0) *direct = received < target.capacity ? received : target.capacity;
  return received;
}

void COstMessenger::EndSlot(ConnectionId id, ListenSlot* slot, int32_t event, int errorCode) {
  // A Send in progress on it holds threadLock: it sees this and gives up.
  closingConnection = id;
  MutexLock thread(&threadLock);
  closingConnection = kNoConnection;
  ReleaseSlot(slot);
  ErrorInfo info{slot->context, errorCode};
  slot->callback(slot->id, event, &info);
}

void COstMessenger::ReceiveFromOutgoing(ConnectionId id, SocketHandle socket,
                                        std::vector<ConnectionId>* closingIds) {
  auto found = outgoing.find(id);
  if (found == outgoing.end() || found->second.socket != socket) return;
  if (pausedIds.count(id) != 0) return;  // paused after the wait began
  // A callback may remove the record: only copies are used from here on.
  const EventCallback callback = found->second.callback;
  void* const context = found->second.context;
  const int received = ReceiveIntoBuffer(socket, kReceiveBufferSize);
  if (received > 0) {
    DataInfo info{context, received, receiveBuffer.get()};
    callback(id, EventData, &info);
  } else if (received == 0) {
    closingIds->push_back(id);
    ErrorInfo info{context, 0};
    callback(id, EventClosed, &info);
  } else {
    const int error = platform::LastSocketError();
    lastError = error;
    ErrorInfo info{context, error};
    if (platform::IsWouldBlock(error)) {
      callback(id, EventWouldBlock, &info);
    } else {
      closingIds->push_back(id);
      callback(id, EventError, &info);
    }
  }
}

void COstMessenger::AcceptOne() {
  uint32_t peerAddress = 0;
  uint16_t peerPort = 0;
  const SocketHandle socket = platform::Accept(listenSocket, &peerAddress, &peerPort);
  if (socket == kInvalidSocket) {
    NoteFailedAccept();
    return;
  }
  MutexLock thread(&threadLock);
  ListenSlot* chosen = FreeSlot();
  if (chosen == nullptr) {
    // No slot free, or none registered yet: nobody is told.
    platform::CloseSocket(socket);
    return;
  }
  chosen->connected = true;
  chosen->peerPort = peerPort;
  chosen->peerAddress = peerAddress;
  chosen->socket = socket;
  pausedIds.erase(chosen->id);  // a pause of the slot's previous connection is not this one's
  ConfigureAccepted(socket);
  ConnectInfo info;
  info.context = chosen->context;
  platform::FormatIPv4(peerAddress, info.address);
  info.port = chosen->peerPort;
  chosen->callback(chosen->id, EventConnected, &info);
  ++acceptedCount;
}

void COstMessenger::NoteFailedAccept() {
  const int error = platform::LastSocketError();
  lastError = error;
  // A failure that lasts, such as a full descriptor table, would fail every cycle at once.
  if (!platform::IsWouldBlock(error)) {
    KVLINK_TRACE_EVENT(*tracer, "accept.backoff", "pause-ms=%d reason=\"%s\"", kAcceptPauseMs,
                       trace::Reason(error).c_str());
    acceptPausedUntil =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
  }
}

ListenSlot* COstMessenger::FreeSlot() {
  for (auto& slot : slots) {
    if (!slot.second.connected) return &slot.second;
  }
  return nullptr;
}

void COstMessenger::ConfigureAccepted(SocketHandle socket) {
  // Non-blocking like every engine socket, so sends need no mode switch.
  if (!platform::SetNonBlocking(socket, true)) lastError = platform::LastSocketError();
  if (blockingMode && !platform::SetLinger(socket, kLingerSeconds)) {
    lastError = platform::LastSocketError();
  }
  if (!platform::SetNoDelay(socket)) lastError = platform::LastSocketError();
  // A peer that vanished fails the connection's receive, which ends it as a close would.
  if (!platform::SetKeepAlive(socket, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds,
                              kKeepAliveProbes)) {
    lastError = platform::LastSocketError();
  }
}

}  // namespace kvlink
