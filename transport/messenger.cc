// See docs/internals.md, Host calls into the engine.
#include "transport/messenger.h"

#include <chrono>
#include <cstring>

namespace kvlink {

using platform::kInvalidSocket;
using platform::MutexLock;
using platform::SocketHandle;

namespace {

// No socket of the engine sets SO_RCVBUF: Linux and Windows (since Vista) size the receive
// window to the path themselves and stop once a program fixes the buffer, which on a long link
// caps the window at the fixed size (or at a stock kernel's rmem_max) and so the throughput.

int WaitTimeout(int32_t timeoutMs) {
  return timeoutMs == 0 ? 1 : timeoutMs;
}

// A send's next wait: one slice, or less when the time-out (none when negative) ends sooner.
int SliceWaitMs(std::chrono::steady_clock::time_point deadline, int32_t timeoutMs) {
  if (timeoutMs < 0) return COstMessenger::kSendSliceMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const int waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  return waitMs > COstMessenger::kSendSliceMs ? COstMessenger::kSendSliceMs : waitMs;
}

}  // namespace

std::unique_ptr<COstMessenger> COstMessenger::Create() noexcept {
  try {
    return std::unique_ptr<COstMessenger>(new COstMessenger());
  } catch (...) {
    return nullptr;
  }
}

COstMessenger::COstMessenger() {
  networkStarted = platform::NetworkStartup();
}

COstMessenger::~COstMessenger() {
  if (started) Stop();
  // A worker left from a failed start is ended here, before the tables go.
  StopThread();
  wake.Close();
  receiveBuffer.reset();
  if (networkStarted) platform::NetworkCleanup();
}

int32_t COstMessenger::Start(int32_t port) {
  {
    MutexLock state(&stateLock);
    MutexLock thread(&threadLock);
    if (started) return -1;
    // The cycle waits without limit, so without its wake-up nothing could end a wait: refuse.
    if (!wake.IsValid() && !wake.Create()) {
      lastError = platform::LastSocketError();
      KVLINK_TRACE_EVENT(*tracer, "engine.start-failed", "step=wake reason=\"%s\"",
                         trace::Reason(lastError).c_str());
      return -1;
    }
    blockingMode = true;
    if (port > 0 && !OpenListener(port)) return -1;
    if (!StartWorker()) return -1;
    if (Resume() == 1) {
      started = true;
      return 1;
    }
  }
  return RetryWorker();
}

bool COstMessenger::OpenListener(int32_t port) {
  const SocketHandle socket = platform::OpenTcpSocket();
  if (socket == kInvalidSocket) {
    KVLINK_TRACE_EVENT(*tracer, "server.start-failed", "step=socket reason=\"%s\"",
                       trace::Reason(platform::LastSocketError()).c_str());
    return false;
  }
  platform::SetNonBlocking(socket, true);
  platform::SetListenerAddressReuse(socket);
  if (!platform::Bind(socket, platform::kAnyAddress, static_cast<uint16_t>(port & 0xFFFF)) ||
      !platform::Listen(socket, kListenBacklog)) {
    lastError = platform::LastSocketError();
    KVLINK_TRACE_EVENT(*tracer, "server.start-failed", "step=listen reason=\"%s\"",
                       trace::Reason(lastError).c_str());
    platform::CloseSocket(socket);
    return false;
  }
  listenSocket = socket;
  return true;
}

bool COstMessenger::StartWorker() {
  if (StartThread() == 1) return true;
  // Without a worker nothing would ever be polled: report that rather than a dead engine.
  KVLINK_TRACE_EVENT(*tracer, "engine.start-failed", "step=thread reason=\"%s\"",
                     "no worker thread could be made");
  StopThread();
  platform::CloseSocket(listenSocket);
  listenSocket = kInvalidSocket;
  return false;
}

int32_t COstMessenger::RetryWorker() {
  // A worker that did not acknowledge may never poll. It is ended, outside the locks its Poll
  // may be waiting for, and one more is tried: a process's first thread can be held up once
  // (under Wine, its first window waits for the desktop). A second failure fails the start.
  StopThread();
  {
    MutexLock state(&stateLock);
    MutexLock thread(&threadLock);
    if (StartThread() == 1 && Resume() == 1) {
      started = true;
      return 1;
    }
  }
  StopThread();
  KVLINK_TRACE_EVENT(*tracer, "engine.start-failed", "step=resume reason=\"%s\"",
                     "the worker did not acknowledge twice");
  MutexLock state(&stateLock);
  MutexLock thread(&threadLock);
  platform::CloseSocket(listenSocket);
  listenSocket = kInvalidSocket;
  return -1;
}

int32_t COstMessenger::Stop() {
  if (OnWorkerThread()) return -1;  // waiting for this very thread would never end
  // A Send in progress holds threadLock, which the worker and the steps below wait for.
  stopping = true;
  StopThread();
  MutexLock state(&stateLock);
  MutexLock thread(&threadLock);
  for (auto& entry : outgoing)
    platform::CloseWithoutWaiting(entry.second.socket);
  outgoing.clear();
  for (auto& entry : slots) {
    if (entry.second.socket != kInvalidSocket) platform::CloseWithoutWaiting(entry.second.socket);
  }
  slots.clear();
  if (listenSocket != kInvalidSocket) {
    platform::CloseSocket(listenSocket);
    listenSocket = kInvalidSocket;
  }
  {
    // No cycle waits any more: what a wait left to close goes now.
    MutexLock guard(&waitGuard);
    for (const UnwatchedClose& entry : unwatchedCloses)
      platform::CloseWithoutWaiting(entry.socket);
    unwatchedCloses.clear();
  }
  pausedIds.clear();
  receiveBuffer.reset();  // no connection is left to receive from
  {
    MutexLock timer(&timerLock);
    timerArmed = false;
  }
  lastError = 0;
  slotsRegistered = false;
  acceptedCount = 0;
  nextConnectionId = kFirstOutgoingId;
  started = false;
  stopping = false;
  return 1;
}

int32_t COstMessenger::RegisterHandler(EventCallback callback, void* context) {
  MutexLock state(&stateLock);
  MutexLock thread(&threadLock);
  if (slotsRegistered) return 0;
  slotsRegistered = true;
  for (int32_t id = 0; id < kSlotCount; ++id) {
    slots[id] = ListenSlot{id, 0, 0, false, kInvalidSocket, callback, context};
  }
  wake.Signal();
  return 0;
}

void COstMessenger::SetReceiveTargetQuery(ReceiveTargetQuery query) {
  MutexLock state(&stateLock);
  MutexLock thread(&threadLock);
  receiveTargetQuery = query;
}

int32_t COstMessenger::Connect(const char* address, uint32_t port, EventCallback callback,
                               void* context, int32_t timeoutMs) {
  if (address == nullptr) return -1;
  const SocketHandle socket = platform::OpenTcpSocket();
  if (socket == kInvalidSocket) return -1;
  const uint16_t localPort = static_cast<uint16_t>(port >> 16);
  const uint16_t remotePort = static_cast<uint16_t>(port & 0xFFFF);
  int error = 0;
  bool connected = true;
  if (localPort != 0) {
    platform::SetReuseAddress(socket);
    connected = platform::Bind(socket, platform::kAnyAddress, localPort);
    if (!connected) error = platform::LastSocketError();
  }
  if (connected) {
    connected = ConnectWithin(socket, platform::ParseIPv4(address), remotePort, timeoutMs, &error);
  }
  if (!connected) {
    lastError = error;
    KVLINK_TRACE_EVENT(*tracer, "connect.failed", "address=%s:%u reason=\"%s\" timeout-ms=%d",
                       address, static_cast<unsigned>(remotePort),
                       error == kConnectTimedOut ? "timed out" : trace::Reason(error).c_str(),
                       WaitTimeout(timeoutMs));
    platform::CloseSocket(socket);
    return -1;
  }
  if (!platform::SetNoDelay(socket)) lastError = platform::LastSocketError();
  return AddOutgoing(socket, address, remotePort, callback, context);
}

bool COstMessenger::ConnectWithin(SocketHandle socket, uint32_t remote, uint16_t remotePort,
                                  int32_t timeoutMs, int* error) {
  // Before the first Start the engine is in non-blocking mode: no linger, and the connect's
  // own report stays in lastError.
  const bool blocking = blockingMode;
  if (blocking && !platform::SetLinger(socket, kLingerSeconds)) {
    *error = platform::LastSocketError();
    return false;
  }
  // Connected without blocking in either mode, so the time-out bounds the wait; it stays so.
  if (!platform::SetNonBlocking(socket, true)) {
    *error = platform::LastSocketError();
    return false;
  }
  if (!platform::Connect(socket, remote, remotePort)) {
    *error = platform::LastSocketError();
    if (!blocking) lastError = *error;
    if (!platform::IsConnectInProgress(*error)) return false;
    // A refused connect shows in the exception set alone on Windows.
    platform::PollEntry entry{socket, platform::kWritable | platform::kException, 0};
    const int ready = platform::WaitForReadiness(&entry, 1, WaitTimeout(timeoutMs));
    if (ready <= 0) {
      *error = ready == 0 ? kConnectTimedOut : platform::LastSocketError();
      return false;
    }
  }
  int pending = 0;
  if (!platform::GetPendingError(socket, &pending)) {
    *error = platform::LastSocketError();
    return false;
  }
  *error = pending;
  return pending == 0;
}

ConnectionId COstMessenger::AddOutgoing(SocketHandle socket, const char* address,
                                        uint16_t remotePort, EventCallback callback,
                                        void* context) {
  MutexLock state(&stateLock);
  MutexLock thread(&threadLock);
  const ConnectionId id = nextConnectionId++;
  outgoing[id] = OutgoingConnection{id, socket, callback, context};
  ConnectInfo info;
  info.context = context;
  std::strncpy(info.address, address, sizeof info.address - 1);
  info.address[sizeof info.address - 1] = '\0';
  info.port = remotePort;
  callback(id, EventConnected, &info);
  wake.Signal();
  return id;
}

int32_t COstMessenger::CloseConnection(ConnectionId id) {
  SocketHandle socket = kInvalidSocket;
  {
    MutexLock state(&stateLock);
    // A Send in progress on this connection holds threadLock: it sees this and gives up.
    closingConnection = id;
    MutexLock thread(&threadLock);
    closingConnection = kNoConnection;
    if (id < kFirstOutgoingId) {
      auto found = slots.find(id);
      if (found == slots.end()) return -2;
      if (found->second.connected) {
        socket = found->second.socket;
        found->second.socket = kInvalidSocket;
        found->second.connected = false;
        --acceptedCount;
      }
    } else {
      auto found = outgoing.find(id);
      if (found == outgoing.end()) return -2;
      socket = found->second.socket;
      outgoing.erase(found);
    }
    // The cycle may be waiting for a slot to free.
    wake.Signal();
  }
  // Out of the tables already, so no later cycle waits on it; a wait that holds it now closes
  // it as it ends. The close never waits for the peer: what it has not read still goes out.
  if (socket != kInvalidSocket) CloseUnwatched(socket);
  return 1;
}

int32_t COstMessenger::Send(ConnectionId id, const void* data, int32_t length, int32_t timeoutMs,
                            int32_t* written) {
  if (written != nullptr) *written = 0;
  if (length > kReceiveBufferSize) return -1;
  // A length below 0 sends nothing and comes back as it was, once the id is known.
  const platform::SendSpan span{data, length < 0 ? 0 : length};
  const int32_t result = SendGather(id, &span, 1, timeoutMs, written);
  return length < 0 && result >= 0 ? length : result;
}

int32_t COstMessenger::SocketToSend(ConnectionId id, SocketHandle* socket) {
  if (id < kFirstOutgoingId) {
    auto found = slots.find(id);
    if (found == slots.end()) return -1;
    if (!found->second.connected) return -2;
    *socket = found->second.socket;
  } else {
    auto found = outgoing.find(id);
    if (found == outgoing.end()) return -1;
    *socket = found->second.socket;
  }
  return 1;
}

int32_t COstMessenger::SendGather(ConnectionId id, const platform::SendSpan* spans, int32_t count,
                                  int32_t timeoutMs, int32_t* written) {
  if (written != nullptr) *written = 0;
  PendingSpans rest;
  const int32_t length = rest.Take(spans, count);
  if (length < 0) return -1;
  MutexLock thread(&threadLock);
  SocketHandle socket = kInvalidSocket;
  const int32_t known = SocketToSend(id, &socket);
  if (known != 1) {
    if (known == -1) {
      KVLINK_TRACE_EVENT(*tracer, "send.failed", "connection=%d why=no-connection sent=0 of=%d", id,
                         length);
    }
    return known;
  }
  return SendPending(id, socket, &rest, length, timeoutMs, written);
}

int32_t COstMessenger::PendingSpans::Take(const platform::SendSpan* from, int32_t count) {
  if (count < 0 || count > platform::kMaxSendSpans || (count > 0 && from == nullptr)) return -1;
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (from[i].length < 0) return -1;
    total += from[i].length;
    if (from[i].length > 0) spans[spanCount++] = from[i];
  }
  return total > kReceiveBufferSize ? -1 : static_cast<int32_t>(total);
}

void COstMessenger::PendingSpans::Advance(int32_t sent) {
  for (int32_t left = sent; left > 0;) {
    platform::SendSpan& span = spans[first];
    const int32_t taken = left < span.length ? left : span.length;
    span.data = static_cast<const unsigned char*>(span.data) + taken;
    span.length -= taken;
    left -= taken;
    if (span.length == 0) ++first;
  }
}

int32_t COstMessenger::SendPending(ConnectionId id, SocketHandle socket, PendingSpans* rest,
                                   int32_t length, int32_t timeoutMs, int32_t* written) {
  int32_t remaining = length;
  const auto window = std::chrono::milliseconds(timeoutMs == 0 ? 1 : timeoutMs);
  // Moved on by every send that takes bytes: only a peer that takes none for the window ends it.
  auto deadline = std::chrono::steady_clock::now() + window;
  // The first try goes without a wait: a socket with room takes the piece at once.
  bool mayWait = false;
  while (remaining > 0) {
    int waitMs = 0;
    if (mayWait) {
      // A close of this connection, or Stop, waits for threadLock, which this send holds.
      if (SendCancelled(id)) {
        KVLINK_TRACE_EVENT(*tracer, "send.failed", "connection=%d why=%s sent=%d of=%d", id,
                           stopping ? "stopped" : "closed", length - remaining, length);
        // A failure still reports what went out before it, so the caller knows what the peer has.
        if (written != nullptr) *written = length - remaining;
        return -1;
      }
      waitMs = SliceWaitMs(deadline, timeoutMs);
    }
    mayWait = true;
    // No send waits past a slice or the time-out, so a close is seen between sends.
    platform::SendSpan* next = rest->spans + rest->first;
    const int32_t nextCount = rest->spanCount - rest->first;
    const int sent = waitMs > 0 ? platform::SendGatherWaiting(socket, next, nextCount, waitMs)
                                : platform::SendGatherNonBlocking(socket, next, nextCount);
    if (sent < 0) {
      int32_t result = 0;
      if (!SendEnds(id, length - remaining, length, timeoutMs, deadline, &result)) continue;
      if (written != nullptr) *written = length - remaining;
      return result;
    }
    remaining -= sent;
    rest->Advance(sent);
    if (remaining > 0 && sent > 0 && timeoutMs >= 0) {
      deadline = std::chrono::steady_clock::now() + window;
    }
  }
  if (written != nullptr) *written = length;
  return length;
}

bool COstMessenger::SendEnds(ConnectionId id, int32_t sent, int32_t length, int32_t timeoutMs,
                             std::chrono::steady_clock::time_point deadline, int32_t* result) {
  const int error = platform::LastSocketError();
  lastError = error;
  if (!platform::IsWouldBlock(error)) {
    KVLINK_TRACE_EVENT(*tracer, "send.failed",
                       "connection=%d why=error reason=\"%s\" sent=%d of=%d", id,
                       trace::Reason(error).c_str(), sent, length);
    *result = -1;
    return true;
  }
  if (timeoutMs < 0 || std::chrono::steady_clock::now() < deadline) return false;
  KVLINK_TRACE_EVENT(*tracer, "send.failed",
                     "connection=%d why=timed-out after-ms=%d sent=%d of=%d", id,
                     WaitTimeout(timeoutMs), sent, length);
  *result = sent;
  return true;
}

int32_t COstMessenger::PauseReceive(ConnectionId id) {
  MutexLock state(&stateLock);
  if (!IsConnected(id)) return -2;
  pausedIds.insert(id);
  return 1;
}

int32_t COstMessenger::ResumeReceive(ConnectionId id) {
  {
    MutexLock state(&stateLock);
    if (!IsConnected(id)) return -2;
    pausedIds.erase(id);
  }
  // A wait that left the socket out is ended, so the next one includes it.
  wake.Signal();
  return 1;
}

int32_t COstMessenger::UnreadBytes(ConnectionId id) {
  MutexLock state(&stateLock);
  platform::SocketHandle socket = platform::kInvalidSocket;
  if (id < kFirstOutgoingId) {
    auto found = slots.find(id);
    if (found != slots.end() && found->second.connected) socket = found->second.socket;
  } else {
    auto found = outgoing.find(id);
    if (found != outgoing.end()) socket = found->second.socket;
  }
  int count = 0;
  if (socket == platform::kInvalidSocket || !platform::UnreadBytes(socket, &count)) return 0;
  return count;
}

bool COstMessenger::IsConnected(ConnectionId id) {
  MutexLock state(&stateLock);
  if (id < kFirstOutgoingId) {
    auto found = slots.find(id);
    return found != slots.end() && found->second.connected;
  }
  return outgoing.count(id) == 1;
}

void COstMessenger::ArmTimer(EventCallback callback, void* context, int32_t delayMs) {
  const auto due =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs < 0 ? 0 : delayMs);
  {
    MutexLock timer(&timerLock);
    if (!timerArmed || due < timerDue) timerDue = due;
    timerArmed = true;
    timerCallback = callback;
    timerContext = context;
  }
  // The worker computes its wait before it waits; one already waiting is ended to compute again.
  if (!OnCycleThread()) wake.Signal();
}

void COstMessenger::FireTimerIfDue() {
  EventCallback callback = nullptr;
  void* context = nullptr;
  {
    MutexLock timer(&timerLock);
    if (!timerArmed || std::chrono::steady_clock::now() < timerDue) return;
    timerArmed = false;
    callback = timerCallback;
    context = timerContext;
  }
  if (callback == nullptr) return;
  ErrorInfo info{context, 0};
  callback(-1, EventTimer, &info);
}

int COstMessenger::TimerWaitMs(int idleMs) {
  MutexLock timer(&timerLock);
  if (!timerArmed) return idleMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      timerDue - std::chrono::steady_clock::now());
  // Rounded up, so the wait never ends just before the time and spins.
  const int64_t ms = left.count() < 0 ? 0 : left.count() + 1;
  if (idleMs >= 0 && idleMs < ms) return idleMs;
  return static_cast<int>(ms);
}

int32_t COstMessenger::ShareSegments(ConnectionId id, int32_t writeBytes) {
  MutexLock state(&stateLock);
  MutexLock thread(&threadLock);
  auto found = outgoing.find(id);
  if (found == outgoing.end()) return 1;
  OutgoingConnection& connection = found->second;
  int queued = 0;
  // Nothing to learn where the system does not say: no call is worth making again soon.
  if (!platform::GetSendQueueBytes(connection.socket, &queued)) return kBlindLookWrites;
  const bool share = writeBytes < kShareBelowBytes && queued >= kShareFromBytes;
  // Turning TCP_NODELAY back on also sends at once whatever Nagle's algorithm held back.
  if (share != connection.sharing && platform::SetNoDelay(connection.socket, !share)) {
    connection.sharing = share;
  }
  return connection.sharing ? 1 : kShareLookWrites;
}

}  // namespace kvlink
