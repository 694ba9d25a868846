// What both fuzz targets do to their server: deliveries checked against the target's model,
// filler runs in the engine's largest pieces, peer changes, stray peers and error events.
#ifndef KVLINK_FUZZ_SERVER_HARNESS_H_
#define KVLINK_FUZZ_SERVER_HARNESS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transport/messenger.h"

namespace kvlink {
namespace fuzzing {

constexpr std::size_t kEnginePiece = COstMessenger::kReceiveBufferSize;
constexpr std::size_t kMaxFillerPerInput = 12u << 20;

// Target is the fuzz target's harness: it has `model` (with Deliver, DropHeld and `current`),
// CheckState, which compares the server with the model, StartServer, the operations the
// targets read differently (DeliverGeneratedFrame, ReadOp, ResetOp, ConnectionOp), and
// FinishInput, which leaves the server as the next input expects it.
template <typename Target, typename Server>
class ServerHarness {
 public:
  Server* server = nullptr;

  // An input starts from the first peer with its whole filler and restart budgets.
  void Run(FuzzInput* input) {
    filler_ = 0;
    restarts_ = 0;
    Connect(0);
    while (!input->empty()) {
      switch (input->Byte() % 8) {
        case kOpFiller:
          DeliverFiller(input);
          break;
        case kOpFrame:
          target().DeliverGeneratedFrame(input);
          break;
        case kOpRead:
          target().ReadOp(input);
          break;
        case kOpReset:
          target().ResetOp(input);
          break;
        case kOpConnection:
          target().ConnectionOp(input);
          break;
        default:
          DeliverPiece(input);
          break;
      }
    }
    target().FinishInput();
  }

 protected:
  // Bytes the peer sent, in the receives the engine makes of them. In each, the part the
  // server's receive target takes lands there and raises EventDataInto, and at most the
  // target's buffer limit behind it raises EventData; the model sees the two deliveries, the
  // second only when the first did not fail. Every delivery's result and the state behind it,
  // against the model.
  void Deliver(ConnectionId id, const unsigned char* bytes, std::size_t length) {
    while (length > 0) {  // the engine never delivers nothing
      const std::size_t received = ReceiveOnce(id, bytes, length);
      bytes += received;
      length -= received;
    }
  }
  std::size_t ReceiveOnce(ConnectionId id, const unsigned char* bytes, std::size_t length) {
    ReceiveTarget aim{server, nullptr, 0, 0};
    Server::QueryReceiveTarget(id, &aim);
    std::size_t direct = 0;
    if (aim.destination != nullptr && aim.capacity > 0) {
      direct = std::min(length, static_cast<std::size_t>(aim.capacity));
    }
    const std::size_t room = static_cast<std::size_t>(COstMessenger::BufferBytesFor(aim));
    const std::size_t buffered = std::min(length - direct, room);
    if (direct > 0) {
      std::memcpy(aim.destination, bytes, direct);
      DataInfo info{server, static_cast<int32_t>(direct), aim.destination};
      const int32_t result = Server::HandleEngineEvent(id, EventDataInto, &info);
      KVLINK_FUZZ_CHECK(result == target().model.Deliver(id, bytes, direct));
      target().CheckState();
      // A failed delivery takes the bytes behind it in the same receive with it.
      if (result < 0) return direct + buffered;
    }
    if (buffered == 0) return direct;
    DataInfo info{server, static_cast<int32_t>(buffered),
                  const_cast<unsigned char*>(bytes + direct)};
    const int32_t result = Server::HandleEngineEvent(id, EventData, &info);
    KVLINK_FUZZ_CHECK(result == target().model.Deliver(id, bytes + direct, buffered));
    target().CheckState();
    return direct + buffered;
  }
  void Deliver(ConnectionId id, const std::vector<unsigned char>& bytes) {
    Deliver(id, bytes.data(), bytes.size());
  }
  // Stream bytes of the current peer: a length byte, then up to that many plus one.
  void DeliverPiece(FuzzInput* input) {
    Deliver(target().model.current, input->Bytes(std::size_t{input->Byte()} + 1));
  }

  // A run of one byte value, within the input's filler budget.
  void DeliverFiller(FuzzInput* input) {
    const std::size_t count = FillerLength(input->Word());
    const std::uint8_t fill = input->Byte();
    if (filler_ + count > kMaxFillerPerInput) return;
    filler_ += count;
    // In the engine's largest pieces, from one reused buffer.
    if (fillerBuffer_.empty()) fillerBuffer_.resize(kEnginePiece);
    std::memset(fillerBuffer_.data(), fill, fillerBuffer_.size());
    for (std::size_t done = 0; done < count; done += kEnginePiece) {
      const std::size_t piece = count - done < kEnginePiece ? count - done : kEnginePiece;
      Deliver(target().model.current, fillerBuffer_.data(), piece);
    }
  }

  void Connect(ConnectionId id) {
    ConnectInfo info{};
    info.context = server;
    std::strcpy(info.address, "127.0.0.1");
    info.port = 40000;
    KVLINK_FUZZ_CHECK(Server::HandleEngineEvent(id, EventConnected, &info) == 1);
    target().model.current = id;
    target().model.DropHeld();  // bytes of two peers never make one frame
    target().CheckState();
  }

  // Bytes from a peer the server no longer follows.
  void DeliverStray(FuzzInput* input, int detail) {
    const ConnectionId stray = target().model.current + 1 + detail % 3;
    Deliver(stray, input->Bytes(std::size_t{input->Byte()} + 1));
  }

  // An error, would-block or close event for the current peer, or a timer event: with no
  // newer peer waiting and nothing stalled in the engine's tables, none changes anything.
  void ReportEvent(int detail) {
    const int32_t events[] = {EventError, EventWouldBlock, EventClosed, EventTimer};
    const int32_t event = events[detail % 4];
    ErrorInfo info{server, event == EventError || event == EventWouldBlock ? 104 : 0};
    const ConnectionId id = event == EventTimer ? -1 : target().model.current;
    KVLINK_FUZZ_CHECK(Server::HandleEngineEvent(id, event, &info) == 1);
    target().CheckState();
  }

  // Restarts make and end an engine's thread, so an input gets few.
  bool TakeRestart(int most) {
    if (restarts_ >= most) return false;
    ++restarts_;
    return true;
  }

  // A generated frame in two deliveries, cut at split/256 of its length.
  void DeliverSplit(const std::vector<unsigned char>& frame, std::uint8_t split) {
    const std::size_t cut = frame.size() * split / 256;
    Deliver(target().model.current, std::vector<unsigned char>(frame.begin(), frame.begin() + cut));
    Deliver(target().model.current, std::vector<unsigned char>(frame.begin() + cut, frame.end()));
  }

 private:
  Target& target() { return static_cast<Target&>(*this); }

  std::size_t filler_ = 0;
  int restarts_ = 0;
  std::vector<unsigned char> fillerBuffer_;
};

// Runs one input on the target made and started once for the whole run.
template <typename Target>
int RunInput(const std::uint8_t* data, std::size_t size) {
  static Target* const target = [] {
    Target* made = new Target;
    made->StartServer();
    return made;
  }();
  FuzzInput input(data, size);
  target->Run(&input);
  return 0;
}

}  // namespace fuzzing
}  // namespace kvlink

#endif  // KVLINK_FUZZ_SERVER_HARNESS_H_
