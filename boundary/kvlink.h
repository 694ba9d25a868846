/* kvlink: one-way messaging over TCP/IPv4.
 *
 * A host obtains every object from one of the five factories below and drives it through its
 * interface: a fixed table of operations, each returning S_OK or E_FAIL. Objects are never
 * freed; a host must not delete one.
 *
 * From C++ the interfaces are abstract classes. From C each interface is a struct whose first
 * member points to a table of functions in slot order, called with the object as the first
 * argument:  client->lpVtbl->SendTyped(client, 1, data, length);
 *
 * Each client and server runs one worker thread of its own; the host's threads make every call.
 * The rules a host must keep are written beside the operations below and hold for the C view
 * alike.
 */
#ifndef KVLINK_KVLINK_H_
#define KVLINK_KVLINK_H_

#include <stdint.h>

#if defined(_WIN32)
#define KVLINK_CALL __stdcall
#if defined(KVLINK_BUILDING_LIBRARY)
#define KVLINK_API
#else
#define KVLINK_API __declspec(dllimport)
#endif
#else
#define KVLINK_CALL
#define KVLINK_API __attribute__((visibility("default")))
#endif

/* Result codes in the HRESULT convention: a failure is negative. */
typedef int32_t KvResult;
#ifndef S_OK
#define S_OK ((KvResult)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((KvResult)(-2147467259)) /* 0x80004005 */
#endif
#define KVLINK_SUCCEEDED(result) ((KvResult)(result) >= 0)
#define KVLINK_FAILED(result) ((KvResult)(result) < 0)

/* Typed frames of type 0 go to channel 0, of type 1 to channel 1. */
#define KVLINK_MAX_PAYLOAD 1048576

#ifdef __cplusplus

/* Typed-frame client: Open(address, port), Connect, then SendTyped as often as needed. Once
 * opened, its worker runs until the process ends: no operation ends it. */
class IKvQVPIPEClient {
 public:
  /* address: dotted IPv4 text. */
  virtual KvResult KVLINK_CALL Open(const char* address, uint16_t port) = 0;
  virtual KvResult KVLINK_CALL Connect() = 0;
  /* type 0 or 1 picks the channel; at most KVLINK_MAX_PAYLOAD bytes. Fails once the server has
   * taken none of the frame's bytes (nor, while it waits behind frames of other threads, of
   * theirs) for 10 s, as when its bound is reached (see IKvQVPIPEServer) and its host does not
   * read; it goes on however long it takes while bytes move. Disconnect from another thread
   * ends it within about 0.1 s.
   * S_OK means the frame went whole into this machine's TCP send buffer, not that the server
   * has it: if the link or the server's machine dies, what was still on its way is lost, and
   * after Connect the server numbers the next frame as if nothing were missing. A host that
   * must know carries a sequence number of its own in the payload and has the receiving host
   * check it (and ask again, by a channel of its own, for what is missing). */
  virtual KvResult KVLINK_CALL SendTyped(uint8_t type, const void* data, int32_t length) = 0;
  virtual KvResult KVLINK_CALL Disconnect() = 0;
  virtual KvResult KVLINK_CALL Reserved() = 0;

 protected:
  ~IKvQVPIPEClient() = default;
};

/* Plain-frame client. SendTyped does nothing here; Close releases the engine. */
class IKvSocketClient {
 public:
  virtual KvResult KVLINK_CALL Open(const char* address, uint16_t port) = 0;
  virtual KvResult KVLINK_CALL Connect() = 0;
  virtual KvResult KVLINK_CALL SendTyped(uint8_t type, const void* data, int32_t length) = 0;
  /* Time-out and the meaning of S_OK as for SendTyped: S_OK is a frame whole in this machine's
   * TCP send buffer, lost if the link dies before the server has read it; a sequence number in
   * the payload lets the receiving host see a gap. */
  virtual KvResult KVLINK_CALL Send(const void* data, int32_t length) = 0;
  virtual KvResult KVLINK_CALL Disconnect() = 0;
  virtual KvResult KVLINK_CALL Close() = 0;

 protected:
  ~IKvSocketClient() = default;
};

/* Typed-frame server. It follows the peer that connected last and files each frame in the
 * channel of its type under that channel's next number: 0, 1, 2, ...
 * A newer peer waits its turn: the connection followed until then is read to its end first
 * (every whole frame on it comes before anything of the newer one), or, while its peer stays
 * connected, until nothing has come for a quarter of a second and nothing of it waits unread;
 * then it is closed and what it left of an unfinished frame is dropped. Once a waiting peer has
 * waited 5 s, the connections ahead of it are read only for what waits unread (a quarter of a
 * second at most each), then closed. Time the server spends unable to take bytes (below)
 * counts as neither silence nor waiting.
 *
 * What it holds is bounded: frames not yet released count their payload's block and a fixed
 * overhead each, up to 1 GiB, or the bytes named by the environment variable
 * KVLINK_TYPED_SERVER_MAX_BYTES, read at each Start: a positive decimal number, optionally
 * followed by K, M or G (binary multiples); anything else leaves 1 GiB. At the bound the server
 * stops taking bytes from its peer, TCP pushes back, and the sender's SendTyped fails after its
 * 10 s time-out; taking resumes as the host reads, and nothing filed is dropped. The bound is
 * shared: a host that never reads one channel stalls the other too once it is reached. A host
 * reading in order keeps frame 0 and the last 20 read of each channel; a bound that cannot hold
 * those and one frame more stalls it until Reset. Start fails with E_FAIL, changing nothing,
 * for a bound of 6048 bytes or less, which cannot do that even for the smallest frames. */
class IKvQVPIPEServer {
 public:
  /* Listens on every local IPv4 address; port 0 starts without listening. E_FAIL when the
   * port cannot be listened on or the server runs already. */
  virtual KvResult KVLINK_CALL Start(uint16_t port) = 0;
  /* Gives every filed frame back and numbers both channels from 0 again. It may run at any
   * time, while a Read waits or copies too: that Read returns a frame filed before the Reset,
   * whole (its block goes back when the copy ends), or waits for the new numbering. */
  virtual KvResult KVLINK_CALL Reset() = 0;
  /* Blocks, without a time limit, until frame `sequence` of `channel` (0 or 1) is filed, then
   * copies its payload to destination, which needs room for KVLINK_MAX_PAYLOAD bytes, and its
   * length to *length.
   * - One Read at a time per channel: a second Read waiting on the same channel takes the
   *   first one's place, and the first may never return. The two channels may be read by two
   *   threads at once.
   * - Reading frame n releases frame n - 20 of its channel (numbers wrap at 2^32); frame 0
   *   stays until Reset. A released number fails at once, writing nothing.
   * - A waiting Read goes on waiting across Stop and Start: the frame it waits for may come
   *   from a peer of a later Start. Stop does not end it, so a host that must end while a Read
   *   waits ends the process. */
  virtual KvResult KVLINK_CALL Read(int32_t channel, int32_t sequence, void* destination,
                                    int32_t* length) = 0;
  /* The same as Reset. */
  virtual KvResult KVLINK_CALL Clear() = 0;
  /* Stops listening and closes the peer's connection; filed frames stay readable, and their
   * numbering goes on after the next Start. */
  virtual KvResult KVLINK_CALL Stop() = 0;

 protected:
  ~IKvQVPIPEServer() = default;
};

/* The host's receiver of plain-frame payloads, called on the server's worker thread, one call
 * at a time. The payload lies in the server's buffer and is valid only during the call. */
class MessageHandler {
 public:
  /* Never called by the library; it keeps the table's first slot. */
  virtual int32_t KVLINK_CALL Reserved() { return 0; }
  /* The server reads nothing while this runs, so it should return promptly; Stop waits for it.
   * - Stop and Start of the server that called it return E_FAIL there and change nothing:
   *   they would wait for the thread they run on.
   * - Other calls work as anywhere else, but a client connecting to this same server holds it
   *   up: the connection waits in the server's accept queue (a backlog of 5) until the handler
   *   returns, and once that queue is full Connect waits for room, up to its 10 s time-out,
   *   while the server takes nothing. A Send on such a connection waits likewise once the
   *   connection's buffers are full. */
  virtual int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) = 0;

 protected:
  ~MessageHandler() = default;
};

/* Plain-frame server; `reserved` is never read. It follows the peer that connected last, as
 * the typed-frame server does: a newer connection starts from an empty buffer once the one
 * before it has been read to its end, or has been quiet for a quarter of a second with nothing
 * of it left unread (the time the handler takes is not quiet; a newer one waits 5 s at most,
 * then what waits unread ahead of it is read), and closed. */
class IKvSocketServer {
 public:
  /* handler must outlive the server's use of it: until Stop has returned. E_FAIL when the port
   * cannot be listened on, the server runs already, or called from its own handler. */
  virtual KvResult KVLINK_CALL Start(void* reserved, uint16_t port, MessageHandler* handler) = 0;
  virtual KvResult KVLINK_CALL Reserved1() = 0;
  virtual KvResult KVLINK_CALL Reserved2() = 0;
  /* Waits for a handler call under way; E_FAIL, changing nothing, from inside the handler. */
  virtual KvResult KVLINK_CALL Stop() = 0;

 protected:
  ~IKvSocketServer() = default;
};

/* Holds a private copy of one block of bytes. GetData's first argument is never read; the
 * destination needs room for the length given to the last SetData. */
class IKvContent {
 public:
  virtual KvResult KVLINK_CALL SetData(int32_t length, const void* data) = 0;
  virtual KvResult KVLINK_CALL GetData(void* reserved, void* destination) = 0;

 protected:
  ~IKvContent() = default;
};

#else
/* C view: the same tables, spelled as structs of function pointers; the rules above hold for
 * them alike. */

typedef struct IKvQVPIPEClient IKvQVPIPEClient;
typedef struct IKvSocketClient IKvSocketClient;
typedef struct IKvQVPIPEServer IKvQVPIPEServer;
typedef struct IKvSocketServer IKvSocketServer;
typedef struct IKvContent IKvContent;
typedef struct MessageHandler MessageHandler;

typedef struct IKvQVPIPEClientVtbl {
  KvResult(KVLINK_CALL* Open)(IKvQVPIPEClient* self, const char* address, uint16_t port);
  KvResult(KVLINK_CALL* Connect)(IKvQVPIPEClient* self);
  KvResult(KVLINK_CALL* SendTyped)(IKvQVPIPEClient* self, uint8_t type, const void* data,
                                   int32_t length);
  KvResult(KVLINK_CALL* Disconnect)(IKvQVPIPEClient* self);
  KvResult(KVLINK_CALL* Reserved)(IKvQVPIPEClient* self);
} IKvQVPIPEClientVtbl;
struct IKvQVPIPEClient {
  const IKvQVPIPEClientVtbl* lpVtbl;
};

typedef struct IKvSocketClientVtbl {
  KvResult(KVLINK_CALL* Open)(IKvSocketClient* self, const char* address, uint16_t port);
  KvResult(KVLINK_CALL* Connect)(IKvSocketClient* self);
  KvResult(KVLINK_CALL* SendTyped)(IKvSocketClient* self, uint8_t type, const void* data,
                                   int32_t length);
  KvResult(KVLINK_CALL* Send)(IKvSocketClient* self, const void* data, int32_t length);
  KvResult(KVLINK_CALL* Disconnect)(IKvSocketClient* self);
  KvResult(KVLINK_CALL* Close)(IKvSocketClient* self);
} IKvSocketClientVtbl;
struct IKvSocketClient {
  const IKvSocketClientVtbl* lpVtbl;
};

typedef struct IKvQVPIPEServerVtbl {
  KvResult(KVLINK_CALL* Start)(IKvQVPIPEServer* self, uint16_t port);
  KvResult(KVLINK_CALL* Reset)(IKvQVPIPEServer* self);
  KvResult(KVLINK_CALL* Read)(IKvQVPIPEServer* self, int32_t channel, int32_t sequence,
                              void* destination, int32_t* length);
  KvResult(KVLINK_CALL* Clear)(IKvQVPIPEServer* self);
  KvResult(KVLINK_CALL* Stop)(IKvQVPIPEServer* self);
} IKvQVPIPEServerVtbl;
struct IKvQVPIPEServer {
  const IKvQVPIPEServerVtbl* lpVtbl;
};

/* A C host embeds this as the first member of its handler and fills the table itself. */
typedef struct MessageHandlerVtbl {
  int32_t(KVLINK_CALL* Reserved)(MessageHandler* self);
  int32_t(KVLINK_CALL* OnMessage)(MessageHandler* self, int32_t length, const void* payload);
} MessageHandlerVtbl;
struct MessageHandler {
  const MessageHandlerVtbl* lpVtbl;
};

typedef struct IKvSocketServerVtbl {
  KvResult(KVLINK_CALL* Start)(IKvSocketServer* self, void* reserved, uint16_t port,
                               MessageHandler* handler);
  KvResult(KVLINK_CALL* Reserved1)(IKvSocketServer* self);
  KvResult(KVLINK_CALL* Reserved2)(IKvSocketServer* self);
  KvResult(KVLINK_CALL* Stop)(IKvSocketServer* self);
} IKvSocketServerVtbl;
struct IKvSocketServer {
  const IKvSocketServerVtbl* lpVtbl;
};

typedef struct IKvContentVtbl {
  KvResult(KVLINK_CALL* SetData)(IKvContent* self, int32_t length, const void* data);
  KvResult(KVLINK_CALL* GetData)(IKvContent* self, void* reserved, void* destination);
} IKvContentVtbl;
struct IKvContent {
  const IKvContentVtbl* lpVtbl;
};

#endif /* __cplusplus */

/* The exported factories: each call makes a new object, or returns null when out of memory. */
#ifdef __cplusplus
extern "C" {
#endif

KVLINK_API IKvContent* KVLINK_CALL CreateContent(void);
KVLINK_API IKvQVPIPEClient* KVLINK_CALL CreateQVPIPEClient(void);
KVLINK_API IKvQVPIPEServer* KVLINK_CALL CreateQVPIPEServer(void);
KVLINK_API IKvSocketClient* KVLINK_CALL CreateSocketClient(void);
KVLINK_API IKvSocketServer* KVLINK_CALL CreateSocketServer(void);

/* Pointer types for hosts that look the factories up at run time. */
typedef IKvContent*(KVLINK_CALL* KvCreateContentFunction)(void);
typedef IKvQVPIPEClient*(KVLINK_CALL* KvCreateQVPIPEClientFunction)(void);
typedef IKvQVPIPEServer*(KVLINK_CALL* KvCreateQVPIPEServerFunction)(void);
typedef IKvSocketClient*(KVLINK_CALL* KvCreateSocketClientFunction)(void);
typedef IKvSocketServer*(KVLINK_CALL* KvCreateSocketServerFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* KVLINK_KVLINK_H_ */
