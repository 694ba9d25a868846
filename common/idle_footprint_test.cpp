// What idle clients and typed servers add to the process's held memory (resident on POSIX,
// committed private on Windows), each one's engine and worker thread included.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "platform/thread.h"
#include "plain/socket_client.h"
#include "testing/loopback.h"
#include "testing/typed_server_fixture.h"
#include "typed/typed_client.h"

namespace kvlink {
namespace {

using testing_support::kLoopback;
using testing_support::LoopbackListener;
using testing_support::RawPeer;

constexpr int kObjects = 6;
// Wine commits a thread's whole stack, 1 MiB at least, and a 1 MiB stack of its own beside it:
// an idle engine is 2.1 MiB there, and was 4.2 MiB while it kept a receive buffer and a 2 MiB
// stack. Natively it is a few pages. The bound lies between.
constexpr long long kPerObjectLimit = 3ll << 20;
// Long enough for each worker to settle into its wait.
constexpr int kSettleMs = 300;

// An idle client of each kind connected to a peer that never sends, kept open.
template <typename Client>
struct IdleClients {
  LoopbackListener listener;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<RawPeer>> peers;

  bool Add() {
    clients.push_back(std::make_unique<Client>());
    if (clients.back()->Open(kLoopback, listener.port()) != S_OK) return false;
    if (clients.back()->Connect() != S_OK) return false;
    peers.push_back(
        std::make_unique<RawPeer>(listener.AcceptWithin(TypedServerFixture::kPatienceMs)));
    return peers.back()->connected();
  }
};

// Held memory that `count` more objects added, each made by `add`, once they settled; nothing
// when one could not be made.
template <typename Add>
std::optional<long long> GrowthPerObject(int count, Add add) {
  const long long before = platform::ProcessHeldMemory();
  for (int i = 0; i < count; ++i) {
    if (!add()) return std::nullopt;
  }
  platform::SleepMilliseconds(kSettleMs);
  return (platform::ProcessHeldMemory() - before) / count;
}

TEST(IdleFootprintTest, IdleClientsAndTypedServersStayWithinTheirBound) {
  // The first of each in the process pays for what the process sets up once.
  IdleClients<CKvQVPIPEClient> typedClients;
  IdleClients<CKvSocketClient> plainClients;
  std::vector<std::unique_ptr<TypedServerFixture>> servers;
  ASSERT_TRUE(typedClients.listener.ok() && plainClients.listener.ok());
  ASSERT_TRUE(typedClients.Add());
  ASSERT_TRUE(plainClients.Add());
  servers.push_back(std::make_unique<TypedServerFixture>());
  ASSERT_NE(0, servers.back()->port());
  platform::SleepMilliseconds(kSettleMs);

  const auto typedClient = GrowthPerObject(kObjects, [&] { return typedClients.Add(); });
  ASSERT_TRUE(typedClient.has_value()) << "a typed client could not connect";
  const auto plainClient = GrowthPerObject(kObjects, [&] { return plainClients.Add(); });
  ASSERT_TRUE(plainClient.has_value()) << "a plain client could not connect";
  const auto typedServer = GrowthPerObject(kObjects, [&] {
    servers.push_back(std::make_unique<TypedServerFixture>());
    return servers.back()->port() != 0;
  });
  ASSERT_TRUE(typedServer.has_value()) << "a typed server could not start";
  EXPECT_LT(*typedClient, kPerObjectLimit) << platform::HeldMemoryMeasure();
  EXPECT_LT(*plainClient, kPerObjectLimit) << platform::HeldMemoryMeasure();
  EXPECT_LT(*typedServer, kPerObjectLimit) << platform::HeldMemoryMeasure();
  for (auto& client : plainClients.clients)
    client->Close();
}

}  // namespace
}  // namespace kvlink
