/* A host written in C: loads the library at run time, takes every factory (by name, and on
 * Windows by ordinal too) and drives every object through its table of operations. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>
#endif

#include "kvlink.h"

/* A host keeps the objects it never frees where it can find them; so does this one, which also
   keeps the leak checker from counting what they own as lost. */
void* keptObjects[8]; /* not static: the stores must stay */
int keptCount;
static void* Keep(void* object) {
  if (keptCount < 8) keptObjects[keptCount++] = object;
  return object;
}

/* CHECK adds to these; failed also decides whether the object tests run and what main returns. */
static int passed = 0;
static int failed = 0;

/* The do/while wrapper makes the macro one statement, so it can stand in an unbraced if. The
   condition is evaluated once, which matters because most checks make the very call they test. A
   failure is counted and the test goes on, so a null pointer needs its own return afterwards. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (condition) {                                                          \
      ++passed;                                                               \
    } else {                                                                  \
      ++failed;                                                               \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                         \
  } while (0)

/* Kept as void* so that both platforms share one variable; main must set it before Find is called. */
static void* library;

/* Gives null when the library exports no such name; main checks for that before it calls a
   factory. */
static void* Find(const char* name) {
#if defined(_WIN32)
  return (void*)GetProcAddress((HMODULE)library, name);
#else
  return dlsym(library, name);
#endif
}

static void SleepMs(int ms) {
#if defined(_WIN32)
  Sleep((DWORD)ms);
#else
  struct timespec delay;
  delay.tv_sec = ms / 1000;
  /* Only the part below a second goes here, since nanosleep refuses tv_nsec of 1000000000 or more:
     1250 ms becomes 1 s and 250000000 ns. */
  delay.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&delay, NULL);
#endif
}

/* A port on 127.0.0.1 from the tests' range, 20000-31999, below every ephemeral range (so no
 * outgoing connection takes it first), walked by process id and attempt. */
static uint16_t CandidatePort(int attempt) {
#if defined(_WIN32)
  unsigned id = (unsigned)GetCurrentProcessId();
#else
  unsigned id = (unsigned)getpid();
#endif
  /* For id 1000 and attempt 1 this is 20000 + 7131 = 27131. 131 shares no factor with 12000, so
     the attempts of one process do not repeat a port until all 12000 are used. */
  return (uint16_t)(20000 + (id * 7 + (unsigned)attempt * 131) % 12000);
}

/* The handler, implemented in C: the table comes first, state follows. */
typedef struct RecordingHandler {
  /* Must stay the first member: HandlerOnMessage casts the MessageHandler pointer it gets back to
     RecordingHandler, which is valid only while both have the same address. */
  MessageHandler base;
  int calls; /* written on the server's worker, read on ours: atomic, release/acquire */
  /* Not atomic, like lastPayload; read them only after HandlerCalls has returned a count that
     covers the message. */
  int32_t lastLength;
  char lastPayload[64];
} RecordingHandler;

static int32_t KVLINK_CALL HandlerReserved(MessageHandler* self) {
  (void)self;
  return 0;
}

static int32_t KVLINK_CALL HandlerOnMessage(MessageHandler* self, int32_t length,
                                            const void* payload) {
  RecordingHandler* handler = (RecordingHandler*)self;
  handler->lastLength = length;
  /* The strict test copies at most 63 bytes; a longer message still has its length recorded. The
     cast keeps the comparison signed, as a negative length would otherwise turn into a huge
     unsigned value. */
  if (length > 0 && length < (int32_t)sizeof handler->lastPayload) {
    memcpy(handler->lastPayload, payload, (size_t)length);
  }
  /* Stored last with release order, so a reader that sees the new count also sees the length and
     payload written above. A separate load and store is enough only while a single thread delivers
     messages. */
  __atomic_store_n(&handler->calls, __atomic_load_n(&handler->calls, __ATOMIC_RELAXED) + 1,
                   __ATOMIC_RELEASE);
  return 0;
}

static int HandlerCalls(RecordingHandler* handler) {
  /* The acquire load pairs with the release store in HandlerOnMessage. */
  return __atomic_load_n(&handler->calls, __ATOMIC_ACQUIRE);
}

/* Filled by position, so the order must match the slots of MessageHandlerVtbl. */
static const MessageHandlerVtbl kHandlerTable = {HandlerReserved, HandlerOnMessage};

static void TestContent(KvCreateContentFunction create) {
  IKvContent* content = Keep(create());
  char out[8] = {0};
  CHECK(content != NULL);
  if (content == NULL) return;
  CHECK(content->lpVtbl->SetData(content, 5, "hello") == S_OK);
  CHECK(content->lpVtbl->GetData(content, NULL, out) == S_OK);
  CHECK(memcmp(out, "hello", 5) == 0);
}

static void TestTyped(KvCreateQVPIPEClientFunction createClient,
                      KvCreateQVPIPEServerFunction createServer) {
  IKvQVPIPEServer* server = Keep(createServer());
  IKvQVPIPEClient* client = Keep(createClient());
  char out[16] = {0};
  int32_t length = -1;
  int attempt;
  uint16_t port = 0;
  CHECK(server != NULL && client != NULL);
  if (server == NULL || client == NULL) return;
  for (attempt = 0; attempt < 50; ++attempt) {
    port = CandidatePort(attempt);
    if (server->lpVtbl->Start(server, port) == S_OK) break;
    server->lpVtbl->Stop(server);
  }
  CHECK(attempt < 50);
  CHECK(client->lpVtbl->Open(client, "127.0.0.1", port) == S_OK);
  CHECK(client->lpVtbl->Connect(client) == S_OK);
  CHECK(client->lpVtbl->SendTyped(client, 1, "typed", 5) == S_OK);
  CHECK(client->lpVtbl->Reserved(client) == S_OK);
  CHECK(server->lpVtbl->Read(server, 1, 0, out, &length) == S_OK);
  CHECK(length == 5 && memcmp(out, "typed", 5) == 0);
  CHECK(client->lpVtbl->Disconnect(client) == S_OK);
  CHECK(server->lpVtbl->Reset(server) == S_OK);
  CHECK(server->lpVtbl->Clear(server) == S_OK);
  CHECK(server->lpVtbl->Stop(server) == S_OK);
}

static void TestPlain(KvCreateSocketClientFunction createClient,
                      KvCreateSocketServerFunction createServer) {
  IKvSocketServer* server = Keep(createServer());
  IKvSocketClient* client = Keep(createClient());
  RecordingHandler handler;
  int attempt, waited;
  uint16_t port = 0;
  memset(&handler, 0, sizeof handler);
  handler.base.lpVtbl = &kHandlerTable;
  CHECK(server != NULL && client != NULL);
  if (server == NULL || client == NULL) return;
  for (attempt = 0; attempt < 50; ++attempt) {
    port = CandidatePort(attempt + 50);
    if (server->lpVtbl->Start(server, NULL, port, &handler.base) == S_OK) break;
  }
  CHECK(attempt < 50);
  CHECK(server->lpVtbl->Reserved1(server) == S_OK);
  CHECK(server->lpVtbl->Reserved2(server) == S_OK);
  CHECK(client->lpVtbl->Open(client, "127.0.0.1", port) == S_OK);
  CHECK(client->lpVtbl->Connect(client) == S_OK);
  CHECK(client->lpVtbl->SendTyped(client, 0, NULL, 0) == S_OK);
  CHECK(client->lpVtbl->Send(client, "plain", 5) == S_OK);
  for (waited = 0; HandlerCalls(&handler) == 0 && waited < 10000; waited += 5)
    SleepMs(5);
  CHECK(HandlerCalls(&handler) == 1);
  CHECK(handler.lastLength == 5 && memcmp(handler.lastPayload, "plain", 5) == 0);
  CHECK(client->lpVtbl->Disconnect(client) == S_OK);
  CHECK(client->lpVtbl->Close(client) == S_OK);
  CHECK(server->lpVtbl->Stop(server) == S_OK);
}

int main(void) {
  KvCreateContentFunction createContent;
  KvCreateQVPIPEClientFunction createTypedClient;
  KvCreateQVPIPEServerFunction createTypedServer;
  KvCreateSocketClientFunction createSocketClient;
  KvCreateSocketServerFunction createSocketServer;
#if defined(_WIN32)
  library = (void*)LoadLibraryA(KVLINK_LIBRARY_PATH);
#else
  /* RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
     exports out of the global scope, so they are reached through this handle. */
  library = dlopen(KVLINK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  CHECK(library != NULL);
  if (library == NULL) {
    printf("0 passed, 1 failed\n");
    return 1;
  }
  createContent = (KvCreateContentFunction)Find("CreateContent");
  createTypedClient = (KvCreateQVPIPEClientFunction)Find("CreateQVPIPEClient");
  createTypedServer = (KvCreateQVPIPEServerFunction)Find("CreateQVPIPEServer");
  createSocketClient = (KvCreateSocketClientFunction)Find("CreateSocketClient");
  createSocketServer = (KvCreateSocketServerFunction)Find("CreateSocketServer");
  CHECK(createContent && createTypedClient && createTypedServer && createSocketClient &&
        createSocketServer);
#if defined(_WIN32)
  /* Ordinals 1 to 5 name the factories in alphabetical order. */
  CHECK((void*)GetProcAddress((HMODULE)library, MAKEINTRESOURCEA(1)) == (void*)createContent);
  CHECK((void*)GetProcAddress((HMODULE)library, MAKEINTRESOURCEA(2)) == (void*)createTypedClient);
  CHECK((void*)GetProcAddress((HMODULE)library, MAKEINTRESOURCEA(3)) == (void*)createTypedServer);
  CHECK((void*)GetProcAddress((HMODULE)library, MAKEINTRESOURCEA(4)) == (void*)createSocketClient);
  CHECK((void*)GetProcAddress((HMODULE)library, MAKEINTRESOURCEA(5)) == (void*)createSocketServer);
  /* Ordinal 6 must be unused, so a further export there fails the test. */
  CHECK(GetProcAddress((HMODULE)library, MAKEINTRESOURCEA(6)) == NULL);
#endif
  /* Any failure so far skips the object tests, which would otherwise call through a factory
     pointer that may be null. */
  if (failed == 0) {
    TestContent(createContent);
    TestTyped(createTypedClient, createTypedServer);
    TestPlain(createSocketClient, createSocketServer);
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
