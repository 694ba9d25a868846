/* kvlink: one-way messaging over TCP/IPv4.
 *
 * A host obtains every object from one of the five factories below and drives it through its
 * interface: a fixed table of operations, each returning S_OK or E_FAIL. Objects are never
 * freed; a host must not delete one.
 *
 * From C++ the interfaces are abstract classes. From C each interface is a struct whose first
 * member points to a table of functions in slot order, called with the object as the first
 * argument:  client->lpVtbl->SendTyped(client, 1, data, length);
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

/* Typed-frame client: Open(address, port), Connect, then SendTyped as often as needed. */
class IKvQVPIPEClient {
 public:
  virtual KvResult KVLINK_CALL Open(const char* address, uint16_t port) = 0;
  virtual KvResult KVLINK_CALL Connect() = 0;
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
  virtual KvResult KVLINK_CALL Send(const void* data, int32_t length) = 0;
  virtual KvResult KVLINK_CALL Disconnect() = 0;
  virtual KvResult KVLINK_CALL Close() = 0;

 protected:
  ~IKvSocketClient() = default;
};

/* Typed-frame server. Read blocks until frame `sequence` of `channel` has arrived and copies
 * its payload (at most KVLINK_MAX_PAYLOAD bytes) to destination and its length to *length. */
class IKvQVPIPEServer {
 public:
  virtual KvResult KVLINK_CALL Start(uint16_t port) = 0;
  virtual KvResult KVLINK_CALL Reset() = 0;
  virtual KvResult KVLINK_CALL Read(int32_t channel, int32_t sequence, void* destination,
                                    int32_t* length) = 0;
  virtual KvResult KVLINK_CALL Clear() = 0;
  virtual KvResult KVLINK_CALL Stop() = 0;

 protected:
  ~IKvQVPIPEServer() = default;
};

/* The host's receiver of plain-frame payloads, called on the server's worker thread. The
 * payload lies in the server's buffer and is valid only during the call. */
class MessageHandler {
 public:
  /* Never called by the library; it keeps the table's first slot. */
  virtual int32_t KVLINK_CALL Reserved() { return 0; }
  virtual int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) = 0;

 protected:
  ~MessageHandler() = default;
};

/* Plain-frame server; `reserved` is never read. */
class IKvSocketServer {
 public:
  virtual KvResult KVLINK_CALL Start(void* reserved, uint16_t port, MessageHandler* handler) = 0;
  virtual KvResult KVLINK_CALL Reserved1() = 0;
  virtual KvResult KVLINK_CALL Reserved2() = 0;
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

#else /* C view: the same tables, spelled as structs of function pointers. */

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
