// What the clients allocate: this program replaces the global operator new to watch every
// allocation, so it runs on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "plain/plain_frame.h"
#include "plain/socket_client.h"
#include "testing/loopback.h"
#include "testing/replaced_new.h"
#include "testing/wire.h"
#include "typed/typed_client.h"
#include "typed/typed_frame.h"

namespace {

std::atomic<bool> gWatching{false};
std::atomic<std::size_t> gLargest{0};
std::atomic<std::size_t> gTotal{0};
// The test's own helpers (a reading peer) allocate whole frames; only the library counts.
thread_local bool tIgnored = false;

}  // namespace

void* kvlink::testing_support::WatchedAllocate(std::size_t size) {
  if (gWatching && !tIgnored) {
    gTotal += size;
    std::size_t seen = gLargest;
    while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
    }
  }
  return std::malloc(size == 0 ? 1 : size);
}

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::PatternBytes;
using testing_support::RawPeer;

// An idle client, engine and all, is to stay well under this.
constexpr std::size_t kIdleClientLimit = 2u << 20;

// Allocations the library makes between construction and destruction of one of these.
class AllocationWatch {
 public:
  AllocationWatch() {
    gLargest = 0;
    gTotal = 0;
    gWatching = true;
  }
  ~AllocationWatch() { gWatching = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
  std::size_t largest() const { return gLargest; }
  std::size_t total() const { return gTotal; }
};

TEST(ClientAllocationTest, TheWatchSeesTheLibrarysAllocations) {
  // Without this the checks below could pass on a watch that sees nothing.
  AllocationWatch watch;
  std::unique_ptr<unsigned char[]> block(
      new (std::nothrow) unsigned char[ClientCore::kMaxFrameSize]);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(static_cast<std::size_t>(ClientCore::kMaxFrameSize), watch.largest());
  std::vector<int> small(10);
  EXPECT_GE(watch.total(), ClientCore::kMaxFrameSize + 10 * sizeof(int));
}

// A frame of `payload` bytes, and how it looks on the wire.
struct Workload {
  int32_t payload;
  std::vector<unsigned char> (*frame)(const std::vector<unsigned char>&);
};

// Open, Connect, the frame to a peer that reads it all, and Disconnect, watched throughout.
template <typename Client>
void ExpectNoFrameSizedAllocation(Client* client, const Workload& w) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::vector<unsigned char> payload =
      PatternBytes(static_cast<std::size_t>(w.payload), static_cast<uint32_t>(w.payload));
  const std::vector<unsigned char> expected = w.frame(payload);
  std::vector<unsigned char> received;
  {
    AllocationWatch watch;
    ASSERT_EQ(S_OK, client->Open(kLoopback, listener.port()));
    ASSERT_EQ(S_OK, client->Connect());
    EXPECT_LT(watch.total(), kIdleClientLimit) << "an open, connected, idle client";
    RawPeer peer(listener.AcceptWithin(5000));
    ASSERT_TRUE(peer.connected());
    std::thread reader([&] {
      tIgnored = true;
      received = peer.Receive(expected.size(), 20000);
    });
    KvResult sent;
    if constexpr (std::is_same_v<Client, CKvQVPIPEClient>) {
      sent = client->SendTyped(1, payload.data(), w.payload);
    } else {
      sent = client->Send(payload.data(), w.payload);
    }
    reader.join();
    EXPECT_EQ(S_OK, sent);
    // A frame-sized block would be a copy of the frame, or a buffer kept for one.
    EXPECT_LT(watch.largest(), kIdleClientLimit);
    client->Disconnect();
  }
  EXPECT_TRUE(expected == received) << "the frame did not reach the peer intact";
}

std::vector<unsigned char> TypedOf(const std::vector<unsigned char>& payload) {
  return wire::TypedFrame(1, payload);
}
std::vector<unsigned char> PlainOf(const std::vector<unsigned char>& payload) {
  return wire::PlainFrame(payload);
}

TEST(ClientAllocationTest, TheTypedClientKeepsNoSendBuffer) {
  CKvQVPIPEClient client;
  ExpectNoFrameSizedAllocation(&client, Workload{typed_frame::kMaxPayload, &TypedOf});
}

TEST(ClientAllocationTest, ThePlainClientKeepsNoSendBuffer) {
  CKvSocketClient client;
  ExpectNoFrameSizedAllocation(
      &client, Workload{ClientCore::kMaxFrameSize - plain_frame::kOverhead, &PlainOf});
  client.Close();
}

TEST(ClientAllocationTest, OpenAfterCloseAllocatesOnlyTheEngine) {
  CKvSocketClient client;
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    AllocationWatch watch;
    ASSERT_EQ(S_OK, client.Open(kLoopback, listener.port()));
    EXPECT_GT(watch.total(), 0u) << "Open makes the engine";
    EXPECT_LT(watch.largest(), static_cast<std::size_t>(ClientCore::kMaxFrameSize));
    EXPECT_LT(watch.total(), kIdleClientLimit);
    client.Close();
    EXPECT_EQ(E_FAIL, client.Send("x", 1)) << "a closed client sends nothing";
  }
}

}  // namespace
}  // namespace kvlink
