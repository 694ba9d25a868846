// A typed server started without a port and fed by hand through its test peer, made with block
// allocations that can be made to run out: the fixture of the intake tests.
#ifndef KVLINK_TESTING_HAND_FED_TYPED_SERVER_H_
#define KVLINK_TESTING_HAND_FED_TYPED_SERVER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "testing/server_peers.h"
#include "typed/typed_server.h"

namespace kvlink {

class HandFedTypedServer : public ::testing::Test {
 protected:
  // Whether blocks can be made: how many more may be, or any number when negative.
  static inline std::atomic<int> blocksLeft{-1};

  // Called on the test's thread and on the worker, whose timer retries a stalled intake.
  static void* CountedAllocate(std::size_t bytes) {
    int left = blocksLeft.load();
    while (left > 0 && !blocksLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return nullptr;
    return ::operator new(bytes, std::nothrow);
  }

  void SetUp() override {
    blocksLeft = -1;
    ASSERT_EQ(S_OK, server.Start(0));
    ASSERT_EQ(1, peer.Connected(0));
  }
  void TearDown() override {
    server.Stop();
    blocksLeft = -1;
  }

  CKvQVPIPEServer server{&CountedAllocate};
  TypedServerTestPeer peer{server};
};

}  // namespace kvlink

#endif  // KVLINK_TESTING_HAND_FED_TYPED_SERVER_H_
