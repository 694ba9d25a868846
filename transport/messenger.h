// The TCP engine: 32 listening slots, outgoing connections, bounded sends and a poll cycle
// that reports what happens on every socket through an EventCallback.
// See docs/internals.md, Host calls into the engine, and Locks.
#ifndef KVLINK_TRANSPORT_MESSENGER_H_
#define KVLINK_TRANSPORT_MESSENGER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread_annotations.h"
#include "platform/wake.h"
#include "transport/trace.h"
#include "transport/worker_thread.h"

namespace kvlink {

// 0 to 31 name listening slots, 33 and up outgoing connections; 32 is never handed out.
using ConnectionId = int32_t;

enum ConnectionEvent : int32_t {
  EventConnected = 1,   // record: ConnectInfo
  EventData = 2,        // record: DataInfo
  EventError = 3,       // record: ErrorInfo; the connection is closed
  EventWouldBlock = 4,  // record: ErrorInfo; the connection stays open
  EventClosed = 5,      // record: ErrorInfo with errorCode 0; the connection is closed
  EventTimer = 6,       // id -1, record: ErrorInfo with errorCode 0; asked for by ArmTimer
  // record: DataInfo whose data is the destination a ReceiveTargetQuery named and whose length
  // (1 to its capacity) says how many bytes landed there; raised before the EventData of any
  // bytes the same receive brought behind them. The one result the engine reads: below 0, the
  // delivery failed and those bytes are dropped with it.
  EventDataInto = 7,
};

// Called with the event's record; the record is valid only until the callback returns and
// the engine ignores the result, except EventDataInto's.
using EventCallback = int32_t (*)(ConnectionId id, int32_t event, void* record);

struct ConnectInfo {
  void* context;
  char address[platform::kAddressTextSize];  // dotted IPv4 text
  int32_t port;                              // host byte order
};

struct DataInfo {
  void* context;
  int32_t length;       // 1 to kReceiveBufferSize
  unsigned char* data;  // in the engine's receive buffer, overwritten by the next receive
};

// Where the owner of a connected slot wants the slot's next bytes, so that they skip the
// engine's buffer: filled by a ReceiveTargetQuery before each receive from the slot.
struct ReceiveTarget {
  void* context;               // the slot's, as in its event records
  unsigned char* destination;  // null (the default): the engine's receive buffer alone
  int32_t capacity;            // how many bytes the destination takes; 0 as null
  // How many bytes the engine's buffer takes in this receive, behind the destination or
  // alone; 0 (the default) or more than the buffer holds: the whole buffer. The rest waits in
  // TCP for the next receive, whose target the owner may then name.
  int32_t bufferLimit;
};

// Asked by the cycle's owner (the worker or a leading host thread) under stateLock, as events
// are raised; the destination must stay
// writable until the receive's EventDataInto or the next query.
using ReceiveTargetQuery = void (*)(ConnectionId id, ReceiveTarget* target);

struct ErrorInfo {
  void* context;
  int32_t errorCode;
};

struct ListenSlot {
  int32_t id;
  uint32_t peerAddress;  // network byte order
  int32_t peerPort;      // host byte order
  bool connected;
  platform::SocketHandle socket;
  EventCallback callback;
  void* context;
};

struct OutgoingConnection {
  int32_t id;
  platform::SocketHandle socket;
  EventCallback callback;
  void* context;
  // Whether Nagle's algorithm is on now (ShareSegments); off as a connection starts. Guarded
  // by both, as the record is.
  bool sharing = false;
};

class COstMessenger : public COstSimpleThdHelper {
 public:
  static constexpr int32_t kSlotCount = 32;
  static constexpr ConnectionId kFirstOutgoingId = 33;
  static constexpr int32_t kReceiveBufferSize = 1048576;  // also the most one Send takes
  // How many bytes the receive buffer takes in a receive the target describes.
  static int32_t BufferBytesFor(const ReceiveTarget& target) {
    return target.bufferLimit > 0 && target.bufferLimit < kReceiveBufferSize ? target.bufferLimit
                                                                             : kReceiveBufferSize;
  }
  static constexpr int32_t kConnectTimedOut = 199999;  // lastError after a connect time-out
  static constexpr int kListenBacklog = 5;
  // Set on every connection; the engine's own closes turn it off first, so none of them waits
  // for a peer, and the bytes still queued go out with an orderly close.
  static constexpr int kLingerSeconds = 10;
  // Keepalive on accepted connections: a server never sends, so without it a peer whose
  // machine vanished would hold its connection open for good. Probes start after 60 s of
  // silence, one every 6 s, and the 10th unanswered one fails the connection: a dead peer is
  // let go 2 minutes after its last byte (10 probes is also Windows' fixed count).
  static constexpr int kKeepAliveIdleSeconds = 60;
  static constexpr int kKeepAliveIntervalSeconds = 6;
  static constexpr int kKeepAliveProbes = 10;
  // The pause after a failed wait of the cycle.
  static constexpr int kPollTimeoutMs = 1;
  // How long a Send waits at a time before it looks whether a close wants it to end.
  static constexpr int kSendSliceMs = 100;
  // How long the listener stays out of the wait after an accept failed.
  static constexpr int kAcceptPauseMs = 100;
  // The worker's stack when its callbacks run the library's code alone (clients, the typed
  // server): ample for that, and Wine's least, which commits a thread's whole stack at once.
  static constexpr std::size_t kLibraryWorkerStackBytes = std::size_t{1} << 20;

  // Null when the engine cannot be allocated; its receive buffer is made by the first receive.
  static std::unique_ptr<COstMessenger> Create() noexcept;

  COstMessenger();
  ~COstMessenger() override;

  // 1 started; -1 already started, the wake-up signal could not be made, the listening
  // socket (port > 0) failed, or neither of two workers acknowledged within
  // kHandshakeTimeoutMs.
  int32_t Start(int32_t port) EXCLUDES(stateLock);
  // Ends the worker, closes every socket and clears the tables without raising events; 1.
  // A Send in progress gives up with -1.
  int32_t Stop() EXCLUDES(stateLock);
  // Creates the 32 slots with this callback and context, once; 0.
  int32_t RegisterHandler(EventCallback callback, void* context);
  // Every receive from a slot asks query first (null: none asks); bytes beyond the target's
  // capacity go to the receive buffer and raise EventData as before.
  void SetReceiveTargetQuery(ReceiveTargetQuery query);
  // Bits 0-15 of port are the remote port, bits 16-31 (when not 0) a local port to bind.
  // Returns the new ConnectionId (33 or more) after raising EventConnected, or -1.
  int32_t Connect(const char* address, uint32_t port, EventCallback callback, void* context,
                  int32_t timeoutMs);
  // 1 done; -2 no record has that id. Raises no event. A Send in progress on the connection
  // gives up with -1 within kSendSliceMs. Bytes already queued still go out.
  int32_t CloseConnection(ConnectionId id);
  // Before a client's write: Nagle's algorithm on while the outgoing connection's send queue
  // holds kShareFromBytes or more, off once it holds less. Over a long link tiny frames then
  // share segments instead of filling the send buffer one segment each, while a frame that
  // finds the queue (nearly) empty still goes out at once. Where the system cannot say what
  // the queue holds, the connection keeps TCP_NODELAY, and so does a write of
  // kShareBelowBytes or more. No effect on slots or unknown ids. Returns how many writes may go
  // before the next call.
  int32_t ShareSegments(ConnectionId id, int32_t writeBytes);
  // More than a loopback reader that keeps up leaves queued, less than a long link's first
  // round trip of small frames.
  static constexpr int kShareFromBytes = 16 * 1024;
  // A write this large fills segments of its own: Nagle's algorithm would only hold back its
  // tail for an acknowledgement, which halved 64 KiB frames on loopback.
  static constexpr int32_t kShareBelowBytes = 8 * 1024;
  // Without sharing, the queue is looked at every so many writes: a look costs a tenth of a
  // small write, and a long link's queue backs up within a few writes of sixteen. While sharing,
  // before every write: a frame behind one that is not yet acknowledged would wait a round trip
  // for that acknowledgement, as a sender that waits for each frame's effect does every time.
  static constexpr int32_t kShareLookWrites = 16;
  // Where the system does not say, looks are rare.
  static constexpr int32_t kBlindLookWrites = 1 << 20;
  // Bytes sent (length when all went out); -1 failure or no such record; -2 slot not connected.
  // Bounded by progress, not by its whole length: it returns the bytes that went out (possibly
  // 0) once the peer has taken none for timeoutMs (1 ms for 0, no limit when negative), and
  // goes on for as long as bytes move. `written`, when not null, is set on every return to the
  // bytes that went out, also when the result is -1 (a close from another thread, Stop, or a
  // socket error after part of the bytes left).
  int32_t Send(ConnectionId id, const void* data, int32_t length, int32_t timeoutMs,
               int32_t* written = nullptr);
  // Send of the spans' bytes in order as one piece of at most kReceiveBufferSize bytes, from at
  // most platform::kMaxSendSpans spans; the same results, bound and `written` as Send.
  int32_t SendGather(ConnectionId id, const platform::SendSpan* spans, int32_t count,
                     int32_t timeoutMs, int32_t* written = nullptr);

  // Stops receiving from a connection: the cycle leaves its socket out of the wait, so its
  // bytes (and its close) wait in TCP. 1 done; -2 no connected slot or outgoing record has id.
  int32_t PauseReceive(ConnectionId id);
  // Receives from it again from the next cycle on; 1 done, -2 as above.
  int32_t ResumeReceive(ConnectionId id);
  // Whether id names a connected slot or an outgoing connection.
  bool IsConnected(ConnectionId id);
  // How many bytes of the connection wait in TCP, received by no receive yet, paused or not;
  // 0 for an unknown id or when the stack cannot tell.
  int32_t UnreadBytes(ConnectionId id);
  // The cycle's owner calls callback(-1, EventTimer, ErrorInfo{context, 0}) once delayMs (0 or
  // more) have passed, holding stateLock as for every event; an earlier time already asked for
  // stands. Takes timerLock alone, so any thread may call it under any lock of its own.
  void ArmTimer(EventCallback callback, void* context, int32_t delayMs) EXCLUDES(timerLock);
  // Where the engine's own events go: its owner's tracer, which outlives it.
  void SetTracer(const trace::Tracer* owner) { tracer = owner; }

 protected:
  int32_t Poll() override;
  void WakePoll() override;

 private:
  friend class MessengerTestPeer;

  // What a socket in the cycle's wait stands for: a ConnectionId, or one of these.
  static constexpr ConnectionId kListenTarget = -1;
  static constexpr ConnectionId kWakeTarget = -2;
  static constexpr ConnectionId kNoConnection = -3;

  // The sockets of one cycle's wait and what each stands for, kept in the order the cycle
  // handles them (slots by id, outgoing connections by id, listener, wake).
  struct CycleWait {
    std::vector<platform::PollEntry> entries;
    std::vector<ConnectionId> targets;
  };
  // Ends a step of the cycle on every way out of it.
  struct StepEnd {
    COstMessenger* engine;
    ~StepEnd() { engine->EndCycleStep(); }
  };
  // The cycle's first step: gathers the wait set and marks the waiter's wait as under way;
  // false for a leader whose cycle was taken back. *waitMs is the wait's bound but the timer.
  bool GatherStep(CycleWait* cycle, unsigned waiter, int* waitMs) EXCLUDES(stateLock, waitGuard);
  // How long the wait may last for the accept pause and, for a leader, its limit.
  int WaitBoundMs(bool onWorker) REQUIRES(stateLock);
  // The cycle's second step, after a wait that found `ready` sockets: the wake-up, then what
  // the connections and the listener brought.
  void HandleStep(const CycleWait& cycle, int ready) EXCLUDES(stateLock);
  void HandleReady(const CycleWait& cycle) REQUIRES(stateLock);
  // Closes the outgoing connections whose peer ended them in this cycle.
  void CloseEndedOutgoing(const std::vector<ConnectionId>& closingIds) REQUIRES(stateLock);
  // Lists every socket the cycle looks at; the caller holds stateLock.
  void GatherWaitSet(CycleWait* cycle) REQUIRES(stateLock);
  // Receives once from a slot or outgoing connection the wait found ready.
  void ReceiveFromSlot(ConnectionId id, platform::SocketHandle socket) REQUIRES(stateLock);
  // The slot's receive: into the target and the buffer behind it, or the buffer alone; *direct
  // is set to the bytes that landed in the target.
  int ReceiveForSlot(platform::SocketHandle socket, const ReceiveTarget& target, int32_t* direct)
      REQUIRES(stateLock);
  // Ends a slot's connection that closed or failed and raises `event` with errorCode.
  void EndSlot(ConnectionId id, ListenSlot* slot, int32_t event, int errorCode) REQUIRES(stateLock);
  void ReceiveFromOutgoing(ConnectionId id, platform::SocketHandle socket,
                           std::vector<ConnectionId>* closingIds) REQUIRES(stateLock);
  // Send's connection: 1 with *socket set, -1 no record has id, -2 slot not connected.
  // Exception to the analysis: it reads the "both" fields under threadLock alone, which is
  // sound because every writer holds threadLock too, but GUARDED_BY names stateLock only.
  int32_t SocketToSend(ConnectionId id, platform::SocketHandle* socket)
      REQUIRES(threadLock) NO_THREAD_SAFETY_ANALYSIS;
  // What a send still has to write: the non-empty spans from `first` on, a partly sent one
  // advanced.
  struct PendingSpans {
    platform::SendSpan spans[platform::kMaxSendSpans];
    int32_t spanCount = 0;
    int32_t first = 0;
    // Keeps the non-empty spans; their total, or -1 when the spans or their total are not valid.
    int32_t Take(const platform::SendSpan* from, int32_t count);
    void Advance(int32_t sent);
  };
  // Writes the spans under threadLock until all went out, the peer took none for the time-out,
  // the connection failed or a close or Stop cancelled the send; the results of Send.
  int32_t SendPending(ConnectionId id, platform::SocketHandle socket, PendingSpans* rest,
                      int32_t length, int32_t timeoutMs, int32_t* written) REQUIRES(threadLock);
  // After a send that failed, `sent` of `length` bytes out: true with the send's result when
  // that ends it (an error other than would-block, or the time-out passed).
  bool SendEnds(ConnectionId id, int32_t sent, int32_t length, int32_t timeoutMs,
                std::chrono::steady_clock::time_point deadline, int32_t* result);
  // Start's steps under both locks: the listening socket, and the worker (false: none made, and
  // the listener closed again).
  bool OpenListener(int32_t port) REQUIRES(stateLock, threadLock);
  bool StartWorker() REQUIRES(stateLock, threadLock);
  // After a worker that did not acknowledge: ends it and tries one more; Start's result.
  int32_t RetryWorker() EXCLUDES(stateLock);
  // Connect's connect, bounded by timeoutMs in either mode; false with *error when it failed.
  bool ConnectWithin(platform::SocketHandle socket, uint32_t remote, uint16_t remotePort,
                     int32_t timeoutMs, int* error);
  // Files a connected socket as the next outgoing connection and raises its EventConnected.
  ConnectionId AddOutgoing(platform::SocketHandle socket, const char* address, uint16_t remotePort,
                           EventCallback callback, void* context) EXCLUDES(stateLock);
  // Makes receiveBuffer when there is none; false when it cannot be made.
  bool MakeReceiveBuffer() REQUIRES(stateLock);
  // Receives at most `length` bytes (1 to kReceiveBufferSize) into receiveBuffer, made first
  // when there is none; when it cannot be made, -1 with NoBufferSpaceError, which ends the
  // connection as any failed receive does.
  int ReceiveIntoBuffer(platform::SocketHandle socket, int32_t length) REQUIRES(stateLock);
  // Gives receiveBuffer back once no connection is left; the caller holds stateLock.
  void ReleaseIdleReceiveBuffer() REQUIRES(stateLock);
  void AcceptOne() REQUIRES(stateLock);
  // After an accept failed: lastError, and a pause of the listener unless it would only block.
  void NoteFailedAccept() REQUIRES(stateLock);
  // The first slot without a connection, or null.
  ListenSlot* FreeSlot() REQUIRES(stateLock);
  // The options of an accepted socket; a failure is kept in lastError and the socket used anyway.
  void ConfigureAccepted(platform::SocketHandle socket);
  // Frees a slot whose connection ended; the caller holds both locks.
  void ReleaseSlot(ListenSlot* slot) REQUIRES(stateLock, threadLock);
  // Raises EventTimer when the armed time has come; the caller holds stateLock.
  void FireTimerIfDue() REQUIRES(stateLock) EXCLUDES(timerLock);
  // The cycle's wait in milliseconds: `idleMs` when no timer is armed, else no later than it.
  int TimerWaitMs(int idleMs) EXCLUDES(timerLock);

  // Locks, always taken in this order: stateLock, then threadLock (inherited), then waitGuard.
  // timerLock is a leaf: nothing else is taken while it is held.
  // A thread that takes threadLock under stateLock names the connection it ends in
  // closingConnection first, so that a Send holding threadLock gives up; AcceptOne alone names
  // none, since it ends no connection: an engine that listens must not also Send, or an accept
  // would wait behind a Send's time-out (servers listen and never send, clients send and never
  // listen). Both engine locks are recursive. Each field below says which lock guards it; "both"
  // means that a change holds stateLock and threadLock, so either one alone is enough to read it.
  // Send holds threadLock alone for the whole send; the poll cycle holds stateLock while it
  // gathers its wait set and while it handles what the wait found, never during the wait.
  // No socket is closed in a way that waits for the peer while a lock is held or on the cycle.
  // The analysis cannot say "either lock to read, both to write": the "both" fields carry
  // GUARDED_BY(stateLock), the writers also REQUIRES(threadLock) where they are separate
  // functions, and the one reader under threadLock alone (Send's lookup) is an exception.
  bool slotsRegistered GUARDED_BY(stateLock) = false;                         // guarded by both
  std::map<ConnectionId, ListenSlot> slots GUARDED_BY(stateLock);             // guarded by both
  std::map<ConnectionId, OutgoingConnection> outgoing GUARDED_BY(stateLock);  // guarded by both
  // A diagnostic written by host threads and the cycle alike, without the locks.
  std::atomic<int32_t> lastError{0};
  // Written under both locks by Start; read by Connect without them, so an atomic.
  std::atomic<bool> blockingMode{false};
  bool started GUARDED_BY(stateLock) = false;  // guarded by both
  platform::SocketHandle listenSocket GUARDED_BY(stateLock) =
      platform::kInvalidSocket;                                       // guarded by both
  int32_t acceptedCount GUARDED_BY(stateLock) = 0;                    // guarded by both
  int32_t nextConnectionId GUARDED_BY(stateLock) = kFirstOutgoingId;  // guarded by both
  platform::RecursiveMutex stateLock ACQUIRED_BEFORE(threadLock);
  // Made by the first receive and given back when no connection is left, so that an idle
  // engine holds none (on Windows it would be committed memory); guarded by stateLock, which
  // the cycle's owner holds while it receives.
  std::unique_ptr<unsigned char[]> receiveBuffer GUARDED_BY(stateLock);
  ReceiveTargetQuery receiveTargetQuery GUARDED_BY(stateLock) = nullptr;  // guarded by both
  bool networkStarted = false;  // set by the constructor alone
  // Ends the cycle's wait when a host operation changes what it should wait for. Made by the
  // first Start (under both locks) and kept until destruction, so that Signal never meets a
  // closed pipe.
  platform::WakeSignal wake;
  // A socket must not be closed while a cycle waits on it: the wait would keep watching it, and
  // its number could be handed to a new socket meanwhile. A socket taken out of the tables is
  // closed at once when no cycle waits, else by the last thread that leaves the wait, however
  // long that takes (a leader at a low priority may wait on its own set long after the worker
  // took its cycle back); nobody waits for the wait to end.
  void CloseUnwatched(platform::SocketHandle socket) EXCLUDES(waitGuard);
  // Ends the wait of the worker or the leader (a bit below); the last wait that held a socket
  // CloseUnwatched left closes it.
  void LeaveWait(unsigned waiter) EXCLUDES(waitGuard);
  static constexpr unsigned kWorkerWaits = 1u;
  static constexpr unsigned kLeaderWaits = 2u;
  struct UnwatchedClose {
    platform::SocketHandle socket;
    unsigned heldBy;  // the waits under way when it was closed
  };
  platform::RecursiveMutex waitGuard ACQUIRED_AFTER(threadLock);
  // Which of the two waits are under way: set under stateLock before a wait, cleared after;
  // guarded by waitGuard, as are the sockets left for those waits to close.
  unsigned waitingCycles GUARDED_BY(waitGuard) = 0;
  std::vector<UnwatchedClose> unwatchedCloses GUARDED_BY(waitGuard);
  // A closer that wants threadLock names its connection here first, so that a Send in progress
  // on it, which holds threadLock, gives up within one slice of its wait. Written under
  // stateLock, read by Send without a lock.
  std::atomic<ConnectionId> closingConnection{kNoConnection};
  // Set by Stop from its start until the tables are cleared: every Send in progress gives up.
  std::atomic<bool> stopping{false};
  // Whether a Send to `id` in progress must give up now.
  bool SendCancelled(ConnectionId id) const { return stopping || closingConnection == id; }
  // The worker's wait set, and the leader's: a leader taken back may still wait on its own while
  // the worker waits on the other. Each is its thread's alone.
  CycleWait workerWait;
  CycleWait leaderWait;
  // After a failed accept (no descriptor left, say) the listener stays out of the wait until
  // then, so a peer in the backlog does not make every cycle fail at once; guarded by stateLock.
  std::chrono::steady_clock::time_point acceptPausedUntil GUARDED_BY(stateLock);
  // Connections whose receiving is paused; guarded by stateLock. An accept clears its slot's.
  std::set<ConnectionId> pausedIds GUARDED_BY(stateLock);
  // The one timer; guarded by timerLock, which is never held while anything else is taken.
  platform::RecursiveMutex timerLock ACQUIRED_AFTER(stateLock, waitGuard);
  bool timerArmed GUARDED_BY(timerLock) = false;
  std::chrono::steady_clock::time_point timerDue GUARDED_BY(timerLock);
  EventCallback timerCallback GUARDED_BY(timerLock) = nullptr;
  void* timerContext GUARDED_BY(timerLock) = nullptr;
  const trace::Tracer* tracer = &trace::Tracer::Silent();  // set before Start, then read only
};

}  // namespace kvlink

#endif  // KVLINK_TRANSPORT_MESSENGER_H_
