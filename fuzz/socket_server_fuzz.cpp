// Feeds the plain-frame server a sequence of deliveries, peer changes and restarts chosen by
// the input, and checks every payload handed over and every held byte against a small model.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "plain/socket_server.h"

namespace kvlink {

// The fuzzer's view of the server's private state.
class SocketServerTestPeer {
 public:
  static int32_t heldBytes(CKvSocketServer* server) { return server->heldBytes; }
  static void DropHeld(CKvSocketServer* server) {
    platform::MutexLock hold(&server->reassemblyLock);
    server->heldBytes = 0;
  }
};

namespace fuzzing {
namespace {

constexpr std::uint64_t kBufferSize = 8294400;
constexpr std::size_t kEnginePiece = 1048576;
constexpr std::size_t kMaxFillerPerInput = 12u << 20;
// Stop and Start remake the 8 MB buffer and the engine's thread: kept to one per input.
constexpr int kMaxRestartsPerInput = 1;

using Message = std::vector<unsigned char>;

class RecordingHandler final : public MessageHandler {
 public:
  int32_t KVLINK_CALL OnMessage(int32_t length, const void* payload) override {
    KVLINK_FUZZ_CHECK(length >= 0);
    const unsigned char* bytes = static_cast<const unsigned char*>(payload);
    messages.emplace_back(bytes, bytes + length);
    return 0;
  }
  std::vector<Message> messages;
};

// The plain frame format as the decided server rules state it, written for clarity alone.
struct PlainModel {
  std::vector<unsigned char> held;
  ConnectionId current = -1;
  bool handlerSet = true;
  std::vector<Message> delivered;

  int Deliver(ConnectionId id, const unsigned char* bytes, std::size_t length) {
    if (id != current) return 1;
    held.insert(held.end(), bytes, bytes + length);
    std::size_t at = 0;
    while (held.size() - at >= 6) {
      const unsigned magic = (unsigned{held[at]} << 8) | held[at + 1];
      const std::uint64_t payloadLength = GetBigEndian32(held, at + 2);
      if (magic != 5 || payloadLength + 7 > kBufferSize) {
        held.clear();
        return -1;
      }
      if (held.size() - at < payloadLength + 7) break;
      if (held[at + 6 + payloadLength] != 0x24) {
        held.clear();
        return -1;
      }
      if (handlerSet) {
        delivered.emplace_back(held.begin() + static_cast<std::ptrdiff_t>(at + 6),
                               held.begin() + static_cast<std::ptrdiff_t>(at + 6 + payloadLength));
      }
      at += static_cast<std::size_t>(payloadLength) + 7;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    return 1;
  }
};

struct Harness {
  CKvSocketServer* server = nullptr;
  RecordingHandler handler;
  PlainModel model;
  std::vector<unsigned char> fillerBuffer;

  void CheckState() {
    KVLINK_FUZZ_CHECK(SocketServerTestPeer::heldBytes(server) ==
                      static_cast<int32_t>(model.held.size()));
    KVLINK_FUZZ_CHECK(handler.messages == model.delivered);
    handler.messages.clear();
    model.delivered.clear();
  }

  void Deliver(ConnectionId id, const unsigned char* bytes, std::size_t length) {
    if (length == 0) return;  // the engine never delivers nothing
    DataInfo info{server, static_cast<int32_t>(length), const_cast<unsigned char*>(bytes)};
    const int32_t result = CKvSocketServer::HandleEngineEvent(id, EventData, &info);
    KVLINK_FUZZ_CHECK(result == model.Deliver(id, bytes, length));
    CheckState();
  }
  void Deliver(ConnectionId id, const std::vector<unsigned char>& bytes) {
    Deliver(id, bytes.data(), bytes.size());
  }

  // Runs of one byte value, in the engine's largest pieces, from one reused buffer.
  void DeliverFiller(std::size_t count, unsigned char fill) {
    if (fillerBuffer.empty()) fillerBuffer.resize(kEnginePiece);
    std::memset(fillerBuffer.data(), fill, fillerBuffer.size());
    for (std::size_t done = 0; done < count; done += kEnginePiece) {
      const std::size_t piece = count - done < kEnginePiece ? count - done : kEnginePiece;
      Deliver(model.current, fillerBuffer.data(), piece);
    }
  }

  void Connect(ConnectionId id) {
    ConnectInfo info{};
    info.context = server;
    std::strcpy(info.address, "127.0.0.1");
    info.port = 40000;
    KVLINK_FUZZ_CHECK(CKvSocketServer::HandleEngineEvent(id, EventConnected, &info) == 1);
    model.current = id;
    model.held.clear();  // bytes of two peers never make one frame
    CheckState();
  }

  // Stop, then Start with the recording handler or with none.
  void Restart(bool withHandler) {
    KVLINK_FUZZ_CHECK(server->Stop() == S_OK);
    model.held.clear();
    KVLINK_FUZZ_CHECK(server->Start(nullptr, 0, withHandler ? &handler : nullptr) == S_OK);
    model.handlerSet = withHandler;
    CheckState();
  }

  // A frame built from a few input bytes, whole or damaged, split in two deliveries.
  void DeliverGeneratedFrame(FuzzInput* input) {
    const std::uint8_t flags = input->Byte();
    const std::size_t length = input->Word() & 0x3FFF;
    const std::uint8_t seed = input->Byte();
    const std::uint8_t split = input->Byte();
    const int damage = flags & 3;
    std::vector<unsigned char> frame{0, static_cast<unsigned char>(damage == 2 ? 4 : 5)};
    PutBigEndian32(&frame, static_cast<std::uint32_t>(length));
    const std::vector<unsigned char> payload = PatternPayload(length, seed);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(damage == 1 ? 0x00 : 0x24);
    if (damage == 3) frame.resize(frame.size() - 1 - (flags >> 2) % (frame.size() - 1));
    const std::size_t cut = frame.size() * split / 256;
    Deliver(model.current, std::vector<unsigned char>(frame.begin(), frame.begin() + cut));
    Deliver(model.current, std::vector<unsigned char>(frame.begin() + cut, frame.end()));
  }

  // Only a header, with a payloadLength near the buffer's limit or beyond it.
  void DeliverLargeHeader(FuzzInput* input) {
    static const std::uint32_t kLengths[] = {8294392u,    8294393u,    8294394u,    1048576u,
                                             0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF9u, 0xFFFFFFFFu};
    const std::uint8_t pick = input->Byte();
    std::vector<unsigned char> header{0, 5};
    PutBigEndian32(&header, kLengths[pick % 8] - (pick >> 3));
    Deliver(model.current, header);
  }

  void Run(FuzzInput* input) {
    std::size_t filler = 0;
    int restarts = 0;
    Connect(0);
    while (!input->empty()) {
      const std::uint8_t op = input->Byte();
      switch (op % 8) {
        case kOpFiller: {
          const std::size_t count = FillerLength(input->Word());
          const std::uint8_t fill = input->Byte();
          if (filler + count > kMaxFillerPerInput) break;
          filler += count;
          DeliverFiller(count, fill);
          break;
        }
        case kOpFrame:
          DeliverGeneratedFrame(input);
          break;
        case kOpRead:  // no reads here: a header near the limits instead
          DeliverLargeHeader(input);
          break;
        case kOpReset: {
          const std::uint8_t choice = input->Byte();  // 0: no handler, 1: recording handler
          if (choice < 2 && restarts < kMaxRestartsPerInput) {
            ++restarts;
            Restart(choice == 1);
          }
          break;
        }
        case kOpConnection: {
          const std::uint8_t selector = input->Byte();
          const int detail = selector >> 2;
          if (selector % 3 == 0) {
            Connect(detail % 4);
          } else if (selector % 3 == 1) {
            const ConnectionId stray = model.current + 1 + detail % 3;
            Deliver(stray, input->Bytes(std::size_t{input->Byte()} + 1));
          } else {
            const int32_t events[] = {EventError, EventWouldBlock, EventClosed};
            ErrorInfo info{server, detail % 3 == 2 ? 0 : 104};
            KVLINK_FUZZ_CHECK(
                CKvSocketServer::HandleEngineEvent(model.current, events[detail % 3], &info) == 1);
            CheckState();
          }
          break;
        }
        default:
          Deliver(model.current, input->Bytes(std::size_t{input->Byte()} + 1));
          break;
      }
    }
    // The next input starts from an empty buffer with the handler set.
    if (!model.handlerSet) Restart(true);
    SocketServerTestPeer::DropHeld(server);
    model.held.clear();
    CheckState();
  }
};

Harness* SharedHarness() {
  // One started server for the whole run: its engine has no listening socket.
  static Harness* harness = [] {
    Harness* made = new Harness;
    made->server = new CKvSocketServer;
    KVLINK_FUZZ_CHECK(made->server->Start(nullptr, 0, &made->handler) == S_OK);
    return made;
  }();
  return harness;
}

}  // namespace
}  // namespace fuzzing
}  // namespace kvlink

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvlink::fuzzing::FuzzInput input(data, size);
  kvlink::fuzzing::SharedHarness()->Run(&input);
  return 0;
}
