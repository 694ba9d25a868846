// Host-name lookup through the system's resolver; the only name asked for is localhost.
#include "host_name.h"

#include <gtest/gtest.h>

#include <string>

#include "cli.h"

namespace kvlink_tool {
namespace {

TEST(HostNameLookup, LocalhostResolvesToALoopbackAddress) {
  std::string dotted;
  std::string reason;
  ASSERT_TRUE(ResolveIPv4("localhost", &dotted, &reason)) << reason;
  EXPECT_TRUE(IsDottedIPv4(dotted)) << dotted;
  EXPECT_EQ(0u, dotted.rfind("127.", 0)) << "localhost is on the loopback network: " << dotted;
}

TEST(HostNameLookup, DottedTextComesBackAsItIs) {
  std::string dotted;
  std::string reason;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &dotted, &reason)) << reason;
  EXPECT_EQ("127.0.0.1", dotted);
}

}  // namespace
}  // namespace kvlink_tool
