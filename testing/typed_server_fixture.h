// A started typed server on a test port, with what the tests ask of it: how many frames a
// channel filed, waits for them, and the frames read back.
#ifndef KVLINK_TESTING_TYPED_SERVER_FIXTURE_H_
#define KVLINK_TESTING_TYPED_SERVER_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/loopback.h"
#include "testing/server_peers.h"
#include "typed/block_pool.h"
#include "typed/typed_server.h"

namespace kvlink {

// Stopped when the test ends; port() is 0 when it could not start.
class TypedServerFixture {
 public:
  // A loaded machine, or Wine starting a process's first worker thread, can take this long.
  static constexpr int kPatienceMs = 30000;

  // Its blocks are made by `allocate`.
  explicit TypedServerFixture(BlockPool::Allocate allocate = &BlockPool::AllocateBlock)
      : server(allocate) {
    port_ = testing_support::StartOnTestPort([this](uint16_t free) {
      if (server.Start(free) == S_OK) return true;
      server.Stop();
      return false;
    });
  }
  ~TypedServerFixture() { server.Stop(); }
  TypedServerFixture(const TypedServerFixture&) = delete;
  TypedServerFixture& operator=(const TypedServerFixture&) = delete;

  uint16_t port() const { return port_; }
  int32_t held() { return TypedServerTestPeer(server).heldBytes(); }
  bool WaitAllPeersGone() {
    return testing_support::WaitUntil(
        [&] { return TypedServerTestPeer(server).acceptedCount() == 0; }, kPatienceMs);
  }
  uint32_t filed(int channel) { return TypedServerTestPeer(server).nextSequence(channel); }
  bool WaitFiled(int channel, uint32_t count) {
    return testing_support::WaitUntil([&] { return filed(channel) >= count; }, kPatienceMs);
  }
  // The channel's count once it has not moved for quietMs.
  uint32_t SettledCount(int channel, int quietMs) {
    return TypedServerTestPeer(server).SettledSequence(channel, quietMs);
  }
  // The frame filed as `number`, or nothing when it cannot be read.
  std::vector<unsigned char> ReadFrame(int channel, int32_t number) {
    std::vector<unsigned char> out(static_cast<std::size_t>(DataBlock::kMaxLength));
    int32_t length = -1;
    if (server.Read(channel, number, out.data(), &length) != S_OK || length < 0) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
  }

  CKvQVPIPEServer server;

 private:
  testing_support::NetworkScope network_;
  uint16_t port_ = 0;
};

}  // namespace kvlink

#endif  // KVLINK_TESTING_TYPED_SERVER_FIXTURE_H_
