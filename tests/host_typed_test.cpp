// A host that loads the library at run time and sends typed frames from a client object to a
// server object, both made by the looked-up factories.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvlink.h"
#include "library_loader.h"
#include "platform/socket.h"
#include "testing/bytes.h"
#include "testing/ports.h"

// A host keeps the objects it never frees where it can find them; so does this test, which also
// keeps the leak checker from counting what they own as lost (not static: the stores stay).
extern IKvQVPIPEServer* keptServer;
extern IKvQVPIPEClient* keptClient;
IKvQVPIPEServer* keptServer = nullptr;
IKvQVPIPEClient* keptClient = nullptr;

namespace {

using kvlink::testing_support::PatternBytes;

constexpr const char* kLoopback = "127.0.0.1";

// The static local loads the library on the first call and keeps that one handle for later
// lookups.
const LoadedLibrary& Library() {
  static LoadedLibrary library(KVLINK_LIBRARY_PATH);
  return library;
}

// Read is given no buffer size, so the destination must hold the largest payload before the call;
// it is then cut down to the length reported.
std::vector<unsigned char> ReadFrame(IKvQVPIPEServer* server, int32_t channel, int32_t sequence) {
  std::vector<unsigned char> destination(KVLINK_MAX_PAYLOAD, 0xEE);
  int32_t length = -1;
  EXPECT_EQ(S_OK, server->Read(channel, sequence, destination.data(), &length));
  EXPECT_GE(length, 0);
  // A negative length, such as the initial -1, would turn into a huge std::size_t, so it becomes
  // an empty result after the check above has failed.
  destination.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return destination;
}

TEST(HostTypedTest, ClientSendsFramesToServerThroughTheLoadedLibrary) {
  ASSERT_TRUE(Library().loaded()) << KVLINK_LIBRARY_PATH;
  auto createServer = Library().ByName<KvCreateQVPIPEServerFunction>("CreateQVPIPEServer");
  auto createClient = Library().ByName<KvCreateQVPIPEClientFunction>("CreateQVPIPEClient");
  ASSERT_NE(nullptr, createServer);
  ASSERT_NE(nullptr, createClient);
  IKvQVPIPEServer* server = keptServer = createServer();
  IKvQVPIPEClient* client = keptClient = createClient();
  ASSERT_NE(nullptr, server);
  ASSERT_NE(nullptr, client);

  const uint16_t port = kvlink::testing_support::StartOnTestPort(
      [server](uint16_t free) { return server->Start(free) == S_OK; });
  ASSERT_NE(0, port);
  ASSERT_EQ(S_OK, client->Open(kLoopback, port));
  ASSERT_EQ(S_OK, client->Connect());
  const std::vector<unsigned char> large = PatternBytes(KVLINK_MAX_PAYLOAD, 4);
  ASSERT_EQ(S_OK, client->SendTyped(0, "first", 5));
  ASSERT_EQ(S_OK, client->SendTyped(1, large.data(), KVLINK_MAX_PAYLOAD));
  ASSERT_EQ(S_OK, client->SendTyped(0, nullptr, 0));
  ASSERT_EQ(S_OK, client->SendTyped(1, "last", 4));
  EXPECT_EQ(E_FAIL, client->SendTyped(1, large.data(), KVLINK_MAX_PAYLOAD + 1));

  EXPECT_EQ(std::vector<unsigned char>({'f', 'i', 'r', 's', 't'}), ReadFrame(server, 0, 0));
  EXPECT_TRUE(large == ReadFrame(server, 1, 0));
  EXPECT_TRUE(ReadFrame(server, 0, 1).empty());
  EXPECT_EQ(std::vector<unsigned char>({'l', 'a', 's', 't'}), ReadFrame(server, 1, 1));
  EXPECT_EQ(S_OK, client->Disconnect());
  EXPECT_EQ(S_OK, server->Stop());
  EXPECT_EQ(S_OK, client->Reserved());
}

#if defined(_WIN32)
TEST(HostTypedTest, TypedFactoriesSitAtOrdinalsTwoAndThree) {
  ASSERT_TRUE(Library().loaded());
  EXPECT_EQ(Library().ByName<KvCreateQVPIPEClientFunction>("CreateQVPIPEClient"),
            Library().ByOrdinal<KvCreateQVPIPEClientFunction>(2));
  EXPECT_EQ(Library().ByName<KvCreateQVPIPEServerFunction>("CreateQVPIPEServer"),
            Library().ByOrdinal<KvCreateQVPIPEServerFunction>(3));
}
#endif

}  // namespace
