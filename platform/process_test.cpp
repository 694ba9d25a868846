/*
 * Checks the process figures by changing what they measure and comparing before and after: burning
 * CPU time, filling a large block, opening and closing sockets. The bounds are loose because the
 * rest of the process and the system move the same figures. The last test ties the machine
 * description to the Wine check, so the two cannot disagree.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "testing/loopback.h"

namespace kvlink {
namespace platform {
namespace {

TEST(ProcessTest, CpuTimeGrowsWhileTheProcessComputes) {
  const double before = ProcessCpuSeconds();
  // Being volatile, it keeps the compiler from removing the loop that burns the time.
  volatile unsigned sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    for (unsigned i = 0; i < 100000; ++i)
      sink = sink + i;
  }
  // Asks for 50 ms of CPU time out of 300 ms elapsed, since a busy machine may run this thread for
  // just part of the period.
  EXPECT_GT(ProcessCpuSeconds(), before + 0.05);
}

TEST(ProcessTest, MemoryFiguresSeeATouchedBlock) {
  constexpr std::size_t kBlock = 64u << 20;
  const long long heldBefore = ProcessHeldMemory();
  const long long mappedBefore = ProcessMappedMemory();
  const std::uint64_t residentBefore = ResidentBytes();
  ASSERT_GT(heldBefore, 0);
  ASSERT_GT(mappedBefore, 0);
  ASSERT_GT(residentBefore, 0u);
  std::vector<unsigned char> block(kBlock);
  // Pages count as resident once they are written. With a 64 MiB block, each figure below must
  // rise by at least 32 MiB.
  std::memset(block.data(), 0x5A, block.size());
  // Half the block is slack for what the allocator or the system hands back meanwhile.
  EXPECT_GE(ProcessHeldMemory(), heldBefore + static_cast<long long>(kBlock / 2));
  EXPECT_GE(ProcessMappedMemory(), mappedBefore + static_cast<long long>(kBlock / 2));
  EXPECT_GE(ResidentBytes(), residentBefore + kBlock / 2);
  EXPECT_GT(AvailableMemory(), 0);
  EXPECT_GT(std::strlen(HeldMemoryMeasure()), 0u);
  // Reading the block after the measurements keeps it in use until they are done.
  EXPECT_EQ(block[kBlock - 1], 0x5A);
}

TEST(ProcessTest, HandleCountFollowsOpenSockets) {
  testing_support::NetworkScope network;
  // Starting from 10 handles, the count must reach at least 18 with all sockets open, lie between
  // 14 and 16 once four are closed, and end at 12 or less.
  const long before = OpenHandleCount();
  if (before < 0) GTEST_SKIP() << "this system does not tell its open " << HandleKind();
  constexpr int kSockets = 8;
  SocketHandle sockets[kSockets];
  for (SocketHandle& socket : sockets) {
    socket = OpenTcpSocket();
    ASSERT_NE(kInvalidSocket, socket);
  }
  EXPECT_GE(OpenHandleCount(), before + kSockets);
  // Closing the first half leaves free values among the live ones, which are still counted.
  // Slack for handles that other threads of the test program open meanwhile.
  for (int i = 0; i < kSockets / 2; ++i)
    CloseSocket(sockets[i]);
  const long half = OpenHandleCount();
  EXPECT_GE(half, before + kSockets / 2);
  EXPECT_LE(half, before + kSockets / 2 + 2);
  for (int i = kSockets / 2; i < kSockets; ++i)
    CloseSocket(sockets[i]);
  EXPECT_LE(OpenHandleCount(), before + 2);
}

TEST(ProcessTest, MachineDescriptionSaysWhatRuns) {
  const std::string machine = MachineDescription();
  EXPECT_NE(std::string::npos, machine.find(" cores")) << machine;
  // Holds in both directions: the text names Wine exactly when RunningUnderWine says so.
  EXPECT_EQ(RunningUnderWine(), machine.find("under Wine") != std::string::npos) << machine;
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
