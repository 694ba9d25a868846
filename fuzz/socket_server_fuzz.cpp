// Feeds the plain-frame server a sequence of deliveries, peer changes and restarts chosen by
// the input, and checks every payload handed over and every held byte against a small model.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/server_harness.h"
#include "plain/socket_server.h"
#include "testing/server_peers.h"

namespace kvlink {
namespace fuzzing {
namespace {

constexpr std::uint64_t kBufferSize = CKvSocketServer::kBufferSize;
// Stop and Start free the buffer and remake the engine's thread: kept to one per input.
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

  void DropHeld() { held.clear(); }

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

class Harness : public ServerHarness<Harness, CKvSocketServer> {
 public:
  RecordingHandler handler;
  PlainModel model;

  // One started server for the whole run: its engine has no listening socket.
  void StartServer() {
    server = new CKvSocketServer;
    KVLINK_FUZZ_CHECK(server->Start(nullptr, 0, &handler) == S_OK);
  }

  void CheckState() {
    KVLINK_FUZZ_CHECK(SocketServerTestPeer(*server).heldBytes() ==
                      static_cast<int32_t>(model.held.size()));
    KVLINK_FUZZ_CHECK(handler.messages == model.delivered);
    handler.messages.clear();
    model.delivered.clear();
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
    DeliverSplit(frame, split);
  }

  // Only a header, with a payloadLength near the buffer's limit or beyond it.
  void DeliverLargeHeader(FuzzInput* input) {
    // The largest payload that fits is the buffer less the 7 bytes around it.
    constexpr std::uint32_t kFits = static_cast<std::uint32_t>(kBufferSize) - 7;
    static const std::uint32_t kLengths[] = {
        kFits - 1,   kFits,       kFits + 1,   static_cast<std::uint32_t>(kEnginePiece),
        0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF9u, 0xFFFFFFFFu};
    const std::uint8_t pick = input->Byte();
    std::vector<unsigned char> header{0, 5};
    PutBigEndian32(&header, kLengths[pick % 8] - (pick >> 3));
    Deliver(model.current, header);
  }

  // No reads here: a header near the limits instead.
  void ReadOp(FuzzInput* input) { DeliverLargeHeader(input); }

  void ResetOp(FuzzInput* input) {
    const std::uint8_t choice = input->Byte();  // 0: no handler, 1: recording handler
    if (choice < 2 && TakeRestart(kMaxRestartsPerInput)) Restart(choice == 1);
  }

  void ConnectionOp(FuzzInput* input) {
    const std::uint8_t selector = input->Byte();
    const int detail = selector >> 2;
    if (selector % 3 == 0) {
      Connect(detail % 4);
    } else if (selector % 3 == 1) {
      DeliverStray(input, detail);
    } else {
      ReportEvent(detail);
    }
  }

  void FinishInput() {
    // The next input starts from an empty buffer with the handler set.
    if (!model.handlerSet) Restart(true);
    SocketServerTestPeer(*server).DropHeld();
    model.held.clear();
    CheckState();
  }
};

}  // namespace
}  // namespace fuzzing
}  // namespace kvlink

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvlink::fuzzing::RunInput<kvlink::fuzzing::Harness>(data, size);
}
