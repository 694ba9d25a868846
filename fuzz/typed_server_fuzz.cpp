// Feeds the typed-frame server a sequence of deliveries, peer changes, reads and resets chosen
// by the input, and checks every filed frame, count and held byte against a small model.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/server_harness.h"
#include "testing/server_peers.h"
#include "typed/typed_server.h"

namespace kvlink {
namespace fuzzing {
namespace {

constexpr std::int64_t kBufferSize = CKvQVPIPEServer::kLargestFrame;
constexpr std::int64_t kMaxFiledPayload = DataBlock::kMaxLength;
constexpr std::size_t kReleaseDistance = CKvQVPIPEServer::kReleaseDistance;
constexpr int kMaxRestartsPerInput = 2;

std::int64_t Signed32(std::uint32_t raw) {
  return raw >= 0x80000000u ? std::int64_t{raw} - (std::int64_t{1} << 32) : std::int64_t{raw};
}

// Blocks by size: a class per power of two from 16 bytes; free blocks are kept, oldest first,
// while they take no more than the retained budget, and freed past it.
struct PoolModel {
  static constexpr int kClasses = 17;
  std::size_t free[kClasses] = {};
  std::size_t retained = 0;
  std::size_t inUse = 0;
  std::size_t inUseCapacity = 0;  // the data areas of the blocks in use

  static int ClassFor(std::size_t length) {
    int sizeClass = 0;
    while ((std::size_t{16} << sizeClass) < length)
      ++sizeClass;
    return sizeClass;
  }
  static std::size_t Bytes(int sizeClass) {
    return sizeof(DataBlock) + (std::size_t{16} << sizeClass);
  }
  void FreeAll() {
    for (std::size_t& each : free)
      each = 0;
    retained = 0;
  }
  std::size_t freeBlocks() const {
    std::size_t count = 0;
    for (std::size_t each : free)
      count += each;
    return count;
  }
  void Take(std::size_t length) {
    const int sizeClass = ClassFor(length);
    if (free[sizeClass] > 0) {
      --free[sizeClass];
      retained -= Bytes(sizeClass);
    }
    ++inUse;
    inUseCapacity += std::size_t{16} << sizeClass;
  }
  void GiveBack(std::size_t length) {
    const int sizeClass = ClassFor(length);
    --inUse;
    inUseCapacity -= std::size_t{16} << sizeClass;
    if (retained + Bytes(sizeClass) <= BlockPool::kRetainedBytes) {
      ++free[sizeClass];
      retained += Bytes(sizeClass);
    }
  }
};

// The typed frame format as the decided server rules state it, written for clarity alone.
struct TypedModel {
  std::vector<unsigned char> held;
  // The frame at the front of `held` has a whole header and a block taken for it.
  bool pending = false;
  std::size_t pendingLength = 0;
  ConnectionId current = -1;
  std::vector<std::vector<unsigned char>> filed[2];
  std::vector<bool> released[2];
  PoolModel pool;

  void File(int channel, const unsigned char* payload, std::size_t length) {
    filed[channel].emplace_back(payload, payload + length);
    released[channel].push_back(false);
  }

  void DropHeld() {
    held.clear();
    if (pending) pool.GiveBack(pendingLength);
    pending = false;
  }

  int Deliver(ConnectionId id, const unsigned char* bytes, std::size_t length) {
    if (id != current) return 1;
    held.insert(held.end(), bytes, bytes + length);
    std::size_t at = 0;
    bool frontPending = pending;  // whether the frame at `at` already has its block
    pending = false;
    while (held.size() - at >= 11) {
      const unsigned magic = (unsigned{held[at]} << 8) | held[at + 1];
      const std::int64_t frameLength = Signed32(GetBigEndian32(held, at + 2));
      const unsigned type = held[at + 6];
      const std::int64_t payloadLength = Signed32(GetBigEndian32(held, at + 7));
      if (magic != 5 || frameLength < 10 || payloadLength < 0 || payloadLength > frameLength - 10 ||
          frameLength + 2 > kBufferSize) {
        held.clear();
        return -1;
      }
      const bool fileable = type < 2 && payloadLength <= kMaxFiledPayload;
      const std::size_t whole = static_cast<std::size_t>(frameLength + 2);
      if (fileable && !frontPending) pool.Take(static_cast<std::size_t>(payloadLength));
      if (held.size() - at < whole) {
        pending = fileable;
        pendingLength = static_cast<std::size_t>(payloadLength);
        break;
      }
      if (fileable) {
        File(static_cast<int>(type), held.data() + at + 11,
             static_cast<std::size_t>(payloadLength));
      }
      at += whole;
      frontPending = false;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    return 1;
  }

  // A successful Read of n gives back n - 20 when that is above 0 and still queued.
  void ReleaseAfterRead(int channel, std::size_t number) {
    if (number <= kReleaseDistance) return;
    const std::size_t old = number - kReleaseDistance;
    if (released[channel][old]) return;
    released[channel][old] = true;
    pool.GiveBack(filed[channel][old].size());
    filed[channel][old].clear();
    filed[channel][old].shrink_to_fit();
  }

  // Channel 1's blocks go back first, each channel's in ascending order.
  void Reset() {
    for (int channel : {1, 0}) {
      for (std::size_t number = 0; number < filed[channel].size(); ++number) {
        if (!released[channel][number]) pool.GiveBack(filed[channel][number].size());
      }
      filed[channel].clear();
      released[channel].clear();
    }
  }
};

class Harness : public ServerHarness<Harness, CKvQVPIPEServer> {
 public:
  TypedModel model;

  // One started server for the whole run: its engine has no listening socket.
  void StartServer() {
    server = new CKvQVPIPEServer;
    KVLINK_FUZZ_CHECK(server->Start(0) == S_OK);
  }

  void CheckState() {
    TypedServerTestPeer peer(*server);
    KVLINK_FUZZ_CHECK(peer.heldBytes() == static_cast<int32_t>(model.held.size()));
    for (int channel = 0; channel < 2; ++channel) {
      KVLINK_FUZZ_CHECK(peer.nextSequence(channel) == model.filed[channel].size());
    }
    KVLINK_FUZZ_CHECK(peer.poolCount() == model.pool.freeBlocks());
    KVLINK_FUZZ_CHECK(peer.blocksInUse() == model.pool.inUse);
    // What counts against the bound: each block's data area and a fixed overhead.
    KVLINK_FUZZ_CHECK(peer.chargedBytes() ==
                      model.pool.inUseCapacity +
                          model.pool.inUse * CKvQVPIPEServer::kFrameOverheadBytes);
  }

  std::unique_ptr<unsigned char[]> destination{new unsigned char[kMaxFiledPayload + 1]};

  void Read(int channel, std::size_t number) {
    const unsigned char sentinel = 0xA5;
    destination[0] = sentinel;
    int32_t length = -7;
    const KvResult result =
        server->Read(channel, static_cast<int32_t>(number), destination.get(), &length);
    if (channel != 0 && channel != 1) {
      KVLINK_FUZZ_CHECK(result == E_FAIL && length == -7 && destination[0] == sentinel);
      return;
    }
    if (model.released[channel][number]) {
      KVLINK_FUZZ_CHECK(result == E_FAIL && length == -7 && destination[0] == sentinel);
      return;
    }
    const std::vector<unsigned char>& payload = model.filed[channel][number];
    KVLINK_FUZZ_CHECK(result == S_OK);
    KVLINK_FUZZ_CHECK(length == static_cast<int32_t>(payload.size()));
    KVLINK_FUZZ_CHECK(payload.empty() ||
                      std::memcmp(destination.get(), payload.data(), payload.size()) == 0);
    model.ReleaseAfterRead(channel, number);
    CheckState();
  }

  // A frame built from a few input bytes, whole or damaged, split in two deliveries.
  void DeliverGeneratedFrame(FuzzInput* input) {
    const std::uint8_t flags = input->Byte();
    const std::size_t length = input->Word() & 0x3FFF;
    const std::uint8_t seed = input->Byte();
    const std::uint8_t split = input->Byte();
    const std::uint8_t type = flags & 3;
    const int damage = (flags >> 2) & 3;
    const std::size_t slack = damage == 2 ? (flags >> 4) + 1u : 0u;  // bytes past the payload
    std::vector<unsigned char> frame{0, static_cast<unsigned char>(damage == 3 ? 6 : 5)};
    PutBigEndian32(&frame, static_cast<std::uint32_t>(length + 10 + slack));
    frame.push_back(type);
    PutBigEndian32(&frame, static_cast<std::uint32_t>(length));
    const std::vector<unsigned char> payload = PatternPayload(length, seed);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), slack, 0x24);
    frame.push_back(damage == 1 ? 0x23 : 0x24);
    DeliverSplit(frame, split);
  }

  void ReadOp(FuzzInput* input) {
    const std::uint8_t channelByte = input->Byte();
    const std::uint16_t pick = input->Word();
    const int channel = channelByte % 4 == 3 ? -1 : channelByte % 4;
    if (channel == 0 || channel == 1) {
      const std::size_t count = model.filed[channel].size();
      if (count == 0) return;
      Read(channel, pick % count);
    } else {
      Read(channel, pick);
    }
  }

  void ResetOp(FuzzInput* /*input*/) {
    KVLINK_FUZZ_CHECK(server->Reset() == S_OK);
    model.Reset();
    CheckState();
  }

  void ConnectionOp(FuzzInput* input) {
    const std::uint8_t selector = input->Byte();
    const int detail = selector >> 2;
    if (selector % 4 == 0) {
      Connect(detail % 4);
    } else if (selector % 4 == 1) {
      DeliverStray(input, detail);
    } else if (selector % 4 == 3) {
      // Stop and Start: held bytes and free blocks go, queued frames and counters stay.
      // Each makes and ends an engine's thread, so an input gets few.
      if (!TakeRestart(kMaxRestartsPerInput)) return;
      KVLINK_FUZZ_CHECK(server->Stop() == S_OK);
      model.DropHeld();
      model.pool.FreeAll();
      CheckState();
      KVLINK_FUZZ_CHECK(server->Start(0) == S_OK);
      CheckState();
    } else {
      ReportEvent(detail);
    }
  }

  void FinishInput() {
    // Every filed number of both channels, in ascending order, with the counts the model knows.
    for (int channel = 0; channel < 2; ++channel) {
      for (std::size_t number = 0; number < model.filed[channel].size(); ++number)
        Read(channel, number);
    }
    KVLINK_FUZZ_CHECK(server->Reset() == S_OK);
    model.Reset();
    TypedServerTestPeer(*server).DropHeld();
    model.DropHeld();
    CheckState();
  }
};

}  // namespace
}  // namespace fuzzing
}  // namespace kvlink

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kvlink::fuzzing::RunInput<kvlink::fuzzing::Harness>(data, size);
}
