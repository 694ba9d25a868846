// A host built in the Microsoft C++ ABI (clang, x86_64-pc-windows-msvc) without a C run-time:
// it links kvlink.dll through an import library made from kvlink.def and drives every object
// through its C++ interface, including a MessageHandler of its own that the DLL calls back.
#include "kvlink.h"

#if !defined(_MSC_VER) || !defined(_WIN64)
#error "this host is meant for the Microsoft C++ ABI on x64 (clang --target=x86_64-pc-windows-msvc)"
#endif

// The few kernel32 functions the host calls, declared here: no Windows headers are used.
extern "C" {
// These must match the kernel32 signatures exactly, since no header checks them. On Windows
// unsigned long is 32 bits, the width of a DWORD.
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
}

// The compiler may emit calls to these even in a freestanding build.
extern "C" void* memset(void* destination, int value, decltype(sizeof 0) count) {
  unsigned char* out = static_cast<unsigned char*>(destination);
  // The test comes before the decrement, so a count of zero writes nothing.
  while (count-- > 0)
    *out++ = static_cast<unsigned char>(value);
  return destination;
}

// Copies from the front, so the two ranges must not overlap. decltype(sizeof 0) names size_t
// without a header.
extern "C" void* memcpy(void* destination, const void* source, decltype(sizeof 0) count) {
  unsigned char* out = static_cast<unsigned char*>(destination);
  const unsigned char* in = static_cast<const unsigned char*>(source);
  while (count-- > 0)
    *out++ = *in++;
  return destination;
}

namespace {

// GetStdHandle takes an unsigned long, so -11 wraps to 4294967285.
constexpr unsigned long kStandardOutput = static_cast<unsigned long>(-11);
constexpr const char* kLoopback = "127.0.0.1";
// How long the host waits for the server's worker before it calls a check failed.
constexpr int kWaitMilliseconds = 30000;

// Changed by Check alone, which runs on the main thread; the handler on the worker thread keeps
// atomic counters of its own instead.
int passed = 0;
int failed = 0;

void Write(const char* text) {
  unsigned long size = 0;
  while (text[size] != '\0')
    ++size;
  unsigned long written = 0;
  WriteFile(GetStdHandle(kStandardOutput), text, size, &written, nullptr);
}

// Builds the text backwards from the end of the buffer: -305 stores '5', '0', '3', then '-', and
// prints from there. A long long needs at most 19 digits, a sign and the terminator, so 24 bytes
// are enough.
void WriteNumber(long long value) {
  char digits[24];
  int at = sizeof digits - 1;
  digits[at] = '\0';
  const bool negative = value < 0;
  // Negating as unsigned avoids the overflow that negating the lowest long long would cause.
  unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                          : static_cast<unsigned long long>(value);
  // The body runs before the test so that zero still prints one digit.
  do {
    digits[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--at] = '-';
  Write(digits + at);
}

// A failure is counted and printed but does not stop the run, so a caller must return by itself
// when later steps depend on the result.
void Check(bool condition, const char* what) {
  if (condition) {
    ++passed;
    return;
  }
  ++failed;
  Write("FAILED: ");
  Write(what);
  Write("\n");
}

// With a count of zero neither pointer is read, which lets callers pass nullptr for an empty
// payload.
bool SameBytes(const unsigned char* a, const unsigned char* b, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The same seed gives the same bytes. With seed 3 the first ones are 21 >> 3 = 2, 152 >> 3 = 19
// and 283 >> 3 = 35; the cast keeps the low eight bits.
void FillPattern(unsigned char* out, int32_t count, unsigned seed) {
  for (int32_t i = 0; i < count; ++i) {
    out[i] = static_cast<unsigned char>((static_cast<unsigned>(i) * 131u + seed * 7u) >> 3);
  }
}

// FNV-1a over a payload: the handler keeps this instead of a copy.
uint32_t Digest(const unsigned char* bytes, int32_t count) {
  // An empty payload returns this start value. The multiplication relies on unsigned wrap-around
  // at 32 bits.
  uint32_t hash = 2166136261u;
  for (int32_t i = 0; i < count; ++i)
    hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// A port from the tests' range, 20000-31999, below every ephemeral range (so no outgoing
// connection takes it first), walked by process id and attempt; the server's Start tells if free.
uint16_t CandidatePort(int attempt) {
  // For process id 4000 and attempt 2 this gives (28000 + 262) % 12000 = 4262, so port 24262. The
  // remainder is at most 11999, which keeps the port at or below 31999.
  const unsigned id = static_cast<unsigned>(GetCurrentProcessId());
  return static_cast<uint16_t>(20000 + (id * 7u + static_cast<unsigned>(attempt) * 131u) % 12000u);
}

// Pairs with the release operations in RecordingHandler: once a count is seen here, what the
// worker wrote before it can be read too.
int Load(const int* value) {
  return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

// Sleep-polls until *value reaches at least target or the wait runs out.
bool WaitFor(const int* value, int target) {
  for (int waited = 0; waited < kWaitMilliseconds; waited += 5) {
    if (Load(value) >= target) return true;
    Sleep(5);
  }
  // One last look, because the count may have been reached during the final sleep.
  return Load(value) >= target;
}

// Payloads large enough that the engine's receives cut them up.
constexpr int32_t kLargeTyped = 300000;
constexpr int32_t kLargePlain = 200000;
// Static storage keeps these big arrays off the stack; large stack frames in this ABI need a probe
// helper that normally comes from the C run-time.
unsigned char largeTyped[kLargeTyped];
unsigned char largePlain[kLargePlain];
unsigned char readBuffer[KVLINK_MAX_PAYLOAD];

void TestContent() {
  IKvContent* content = CreateContent();
  IKvContent* other = CreateContent();
  Check(content != nullptr && other != nullptr, "CreateContent returns objects");
  // The calls below go through both pointers, so a failed factory ends this test here.
  if (content == nullptr || other == nullptr) return;
  Check(content != other, "each CreateContent call makes a new object");
  unsigned char data[5] = {'h', 'e', 'l', 'l', 'o'};
  Check(content->SetData(5, data) == S_OK, "IKvContent::SetData");
  data[0] = 'j';  // the object holds its own copy
  Check(other->SetData(3, "abc") == S_OK, "IKvContent::SetData on a second object");
  unsigned char out[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  Check(content->GetData(nullptr, out) == S_OK, "IKvContent::GetData");
  Check(SameBytes(out, reinterpret_cast<const unsigned char*>("hello"), 5),
        "GetData returns the bytes given to SetData, not the caller's later change");
  // Just three bytes are compared, since the buffer still holds the end of "hello" behind them.
  Check(other->GetData(nullptr, out) == S_OK &&
            SameBytes(out, reinterpret_cast<const unsigned char*>("abc"), 3),
        "a second content object keeps its own bytes");
}

// Reads one frame and compares it with what was sent.
void CheckRead(IKvQVPIPEServer* server, int32_t channel, int32_t sequence,
               const unsigned char* expected, int32_t length, const char* what) {
  // The -1 and the 0xEE fill wipe out the previous read's result, so a Read that stores nothing
  // cannot pass on leftovers.
  int32_t got = -1;
  memset(readBuffer, 0xEE, static_cast<decltype(sizeof 0)>(length) + 16);
  Check(server->Read(channel, sequence, readBuffer, &got) == S_OK, "IKvQVPIPEServer::Read");
  Check(got == length && SameBytes(readBuffer, expected, length), what);
}

// Runs one server and one client over loopback through their whole life: start, connect, send on
// both channels, read back, restart the numbering twice, disconnect and stop.
void TestTyped() {
  IKvQVPIPEServer* server = CreateQVPIPEServer();
  IKvQVPIPEClient* client = CreateQVPIPEClient();
  Check(server != nullptr && client != nullptr, "CreateQVPIPEServer and CreateQVPIPEClient");
  if (server == nullptr || client == nullptr) return;
  uint16_t port = 0;
  int attempt = 0;
  for (; attempt < 50; ++attempt) {
    port = CandidatePort(attempt);
    if (server->Start(port) == S_OK) break;
    server->Stop();
  }
  // The loop leaves attempt below 50 just when a Start succeeded; 50 means that every candidate
  // port was refused.
  Check(attempt < 50, "IKvQVPIPEServer::Start on a free port");
  if (attempt == 50) return;
  Check(client->Open(kLoopback, port) == S_OK, "IKvQVPIPEClient::Open");
  Check(client->Connect() == S_OK, "IKvQVPIPEClient::Connect");
  Check(client->Reserved() == S_OK, "IKvQVPIPEClient::Reserved");

  FillPattern(largeTyped, kLargeTyped, 3);
  const unsigned char* zero = reinterpret_cast<const unsigned char*>("channel zero");
  const unsigned char* one = reinterpret_cast<const unsigned char*>("one");
  // The lengths leave out the literals' terminating nulls: "channel zero" is 12 bytes.
  Check(client->SendTyped(0, zero, 12) == S_OK, "SendTyped type 0");
  Check(client->SendTyped(1, one, 3) == S_OK, "SendTyped type 1");
  Check(client->SendTyped(0, largeTyped, kLargeTyped) == S_OK, "SendTyped of 300000 bytes");
  Check(client->SendTyped(1, nullptr, 0) == S_OK, "SendTyped of an empty payload");
  CheckRead(server, 0, 0, zero, 12, "channel 0, frame 0 carries the first type-0 payload");
  CheckRead(server, 1, 0, one, 3, "channel 1, frame 0 carries the type-1 payload");
  CheckRead(server, 0, 1, largeTyped, kLargeTyped, "channel 0, frame 1 carries the 300000 bytes");
  CheckRead(server, 1, 1, nullptr, 0, "channel 1, frame 1 is the empty payload");
  // Reading must not use a frame up, so number 0 is asked for again after later frames have been
  // read.
  CheckRead(server, 0, 0, zero, 12, "a frame can be read again");

  // After Reset, and again after Clear, both channels number from 0 again.
  Check(server->Reset() == S_OK, "IKvQVPIPEServer::Reset");
  // All four earlier frames have been read by now, so none can arrive late and take number 0. The
  // client keeps its connection and does not call Connect again.
  const unsigned char* afterReset = reinterpret_cast<const unsigned char*>("after reset");
  Check(client->SendTyped(0, afterReset, 11) == S_OK, "SendTyped after Reset");
  CheckRead(server, 0, 0, afterReset, 11, "after Reset the next frame is number 0");
  Check(server->Clear() == S_OK, "IKvQVPIPEServer::Clear");
  const unsigned char* afterClear = reinterpret_cast<const unsigned char*>("after clear");
  Check(client->SendTyped(1, afterClear, 11) == S_OK, "SendTyped after Clear");
  CheckRead(server, 1, 0, afterClear, 11, "after Clear the next frame is number 0");

  Check(client->Disconnect() == S_OK, "IKvQVPIPEClient::Disconnect");
  Check(server->Stop() == S_OK, "IKvQVPIPEServer::Stop");
}

// The host's own handler: the DLL calls it on the server's worker thread.
class RecordingHandler : public MessageHandler {
 public:
  int32_t KVLINK_CALL Reserved() override {
    __atomic_add_fetch(&reservedCalls, 1, __ATOMIC_RELEASE);
    return 0;
  }

  // Keeps the length and a digest, so the payload is not needed once the call returns. The relaxed
  // load is enough because this worker-thread method is the sole writer of calls.
  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    const int index = __atomic_load_n(&calls, __ATOMIC_RELAXED);
    // Calls beyond the slots are still counted but not recorded, so an unexpected extra call shows
    // in the count without writing past the arrays.
    if (index < kSlots) {
      lengths[index] = length;
      digests[index] = Digest(static_cast<const unsigned char*>(payload), length);
    }
    // Stored last, with release order: a reader that sees index + 1 also sees the length and
    // digest in that slot.
    __atomic_store_n(&calls, index + 1, __ATOMIC_RELEASE);
    return 0;
  }

  static constexpr int kSlots = 8;
  // Tells how many calls are complete; slots below it are filled, up to kSlots. Other threads
  // should read it through Load.
  int calls = 0;
  int reservedCalls = 0;
  int32_t lengths[kSlots] = {};
  uint32_t digests[kSlots] = {};
};

void TestPlain() {
  IKvSocketServer* server = CreateSocketServer();
  IKvSocketClient* client = CreateSocketClient();
  Check(server != nullptr && client != nullptr, "CreateSocketServer and CreateSocketClient");
  if (server == nullptr || client == nullptr) return;
  // The server gets a pointer to this local object, so it has to be stopped before the function
  // returns.
  RecordingHandler handler;
  uint16_t port = 0;
  int attempt = 0;
  for (; attempt < 50; ++attempt) {
    // TestTyped walks attempts 0 to 49; starting at 50 gives this test other ports, since 131
    // shares no factor with 12000.
    port = CandidatePort(attempt + 50);
    if (server->Start(nullptr, port, &handler) == S_OK) break;
    server->Stop();
  }
  Check(attempt < 50, "IKvSocketServer::Start on a free port with the host's handler");
  if (attempt == 50) return;
  Check(server->Reserved1() == S_OK && server->Reserved2() == S_OK,
        "IKvSocketServer::Reserved1 and Reserved2");
  Check(client->Open(kLoopback, port) == S_OK, "IKvSocketClient::Open");
  Check(client->Connect() == S_OK, "IKvSocketClient::Connect");
  // Returns S_OK although nothing is delivered. The count of exactly three calls further down
  // shows that this payload did not reach the handler.
  Check(client->SendTyped(1, "ignored", 7) == S_OK, "IKvSocketClient::SendTyped does nothing");

  FillPattern(largePlain, kLargePlain, 11);
  const unsigned char* hello = reinterpret_cast<const unsigned char*>("hello, handler");
  Check(client->Send(hello, 14) == S_OK, "IKvSocketClient::Send");
  Check(client->Send(nullptr, 0) == S_OK, "Send of an empty payload");
  Check(client->Send(largePlain, kLargePlain) == S_OK, "Send of 200000 bytes");
  // Waiting for the third call comes before any slot is looked at, because Send can return before
  // the worker has handed the payload over.
  Check(WaitFor(&handler.calls, 3), "the DLL called the host's OnMessage three times");
  Sleep(200);  // a stray fourth call (SendTyped's payload) would show up by now
  Check(Load(&handler.calls) == 3, "OnMessage was called once per Send, and not for SendTyped");
  Check(handler.lengths[0] == 14 && handler.digests[0] == Digest(hello, 14),
        "first OnMessage got the first payload");
  Check(handler.lengths[1] == 0, "second OnMessage got the empty payload");
  Check(handler.lengths[2] == kLargePlain && handler.digests[2] == Digest(largePlain, kLargePlain),
        "third OnMessage got the 200000 bytes");
  Check(Load(&handler.reservedCalls) == 0, "the DLL never calls the handler's first slot");

  Check(client->Disconnect() == S_OK, "IKvSocketClient::Disconnect");
  Check(client->Close() == S_OK, "IKvSocketClient::Close");
  Check(server->Stop() == S_OK, "IKvSocketServer::Stop");
}

}  // namespace

// The process starts here directly, so no run-time start-up code runs first; the globals above
// need none, as their initial values are constants.
extern "C" int mainCRTStartup() {
  Write("kvlink MSVC-ABI host\n");
  TestContent();
  TestTyped();
  TestPlain();
  WriteNumber(passed);
  Write(" passed, ");
  WriteNumber(failed);
  Write(" failed\n");
  // At least one check must have passed, so a run that checked nothing counts as a failure. The
  // exit code follows the same rule: 0 for PASS, 1 for FAIL.
  Write(failed == 0 && passed > 0 ? "PASS\n" : "FAIL\n");
  ExitProcess(failed == 0 && passed > 0 ? 0 : 1);
}
