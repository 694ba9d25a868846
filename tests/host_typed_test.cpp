// A host that loads the library at run time and sends typed frames from a client object to a
// server object, both made by the looked-up factories.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "kvlink.h"
#include "library_loader.h"
#include "testing/bytes.h"

namespace {

using kvlink::testing_support::PatternBytes;

constexpr const char* kLoopback = "127.0.0.1";

// A port on 127.0.0.1 that was free a moment ago, asked of the system directly.
uint16_t FreePort() {
#if defined(_WIN32)
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
  int probe = socket(AF_INET, SOCK_STREAM, 0);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  uint16_t port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
#if defined(_WIN32)
    int size = sizeof address;
#else
    socklen_t size = sizeof address;
#endif
    if (getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
#if defined(_WIN32)
  closesocket(probe);
  WSACleanup();
#else
  close(probe);
#endif
  return port;
}

const LoadedLibrary& Library() {
  static LoadedLibrary library(KVLINK_LIBRARY_PATH);
  return library;
}

std::vector<unsigned char> ReadFrame(IKvQVPIPEServer* server, int32_t channel, int32_t sequence) {
  std::vector<unsigned char> destination(KVLINK_MAX_PAYLOAD, 0xEE);
  int32_t length = -1;
  EXPECT_EQ(S_OK, server->Read(channel, sequence, destination.data(), &length));
  EXPECT_GE(length, 0);
  destination.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return destination;
}

TEST(HostTypedTest, ClientSendsFramesToServerThroughTheLoadedLibrary) {
  ASSERT_TRUE(Library().loaded()) << KVLINK_LIBRARY_PATH;
  auto createServer = Library().ByName<KvCreateQVPIPEServerFunction>("CreateQVPIPEServer");
  auto createClient = Library().ByName<KvCreateQVPIPEClientFunction>("CreateQVPIPEClient");
  ASSERT_NE(nullptr, createServer);
  ASSERT_NE(nullptr, createClient);
  IKvQVPIPEServer* server = createServer();
  IKvQVPIPEClient* client = createClient();
  ASSERT_NE(nullptr, server);
  ASSERT_NE(nullptr, client);

  const uint16_t port = FreePort();
  ASSERT_NE(0, port);
  ASSERT_EQ(S_OK, server->Start(port));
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
