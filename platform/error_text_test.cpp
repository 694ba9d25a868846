/*
 * Checks SystemErrorText with an error from a real failed connect and with a number that has no
 * words of its own.
 */
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/socket.h"

namespace kvlink {
namespace platform {
namespace {

// A connect to a port that nobody listens on: the system's own words say it was refused.
TEST(ErrorText, ARefusedConnectReadsAsRefused) {
  ASSERT_TRUE(NetworkStartup());
  SocketHandle listener = OpenTcpSocket();
  ASSERT_NE(listener, kInvalidSocket);
  const std::uint32_t loopback = ParseIPv4("127.0.0.1");
  // Port 0 lets the system choose a free port. Closing the socket after reading the number leaves
  // a port where nobody listens.
  ASSERT_TRUE(Bind(listener, loopback, 0));
  std::uint16_t port = 0;
  ASSERT_TRUE(LocalPort(listener, &port));
  CloseSocket(listener);
  SocketHandle client = OpenTcpSocket();
  ASSERT_NE(client, kInvalidSocket);
  ASSERT_FALSE(Connect(client, loopback, port));
  // Read before CloseSocket and NetworkCleanup, since later calls may replace the last error.
  const int error = LastSocketError();
  CloseSocket(client);
  NetworkCleanup();
  char text[256];
  SystemErrorText(error, text, sizeof text);
  // Lower case makes the search independent of how the system capitalises its words.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lower.find("refused"), std::string::npos) << text;
  EXPECT_NE(lower.find("(" + std::to_string(error) + ")"), std::string::npos) << text;
}

TEST(ErrorText, ANumberWithoutWordsIsNamedByItsNumber) {
  char text[64];
  SystemErrorText(987654, text, sizeof text);
  EXPECT_NE(std::string(text).find("987654"), std::string::npos) << text;
  // Four bytes hold three characters and the ending null.
  char small[4];
  SystemErrorText(987654, small, sizeof small);  // cut short, still ended
  EXPECT_LT(std::string(small).size(), sizeof small);
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
