// A thread given its own stack size (on Windows; elsewhere the default) can use most of it.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/thread.h"

namespace kvlink {
namespace platform {
namespace {

constexpr int kThreadEndTimeoutMs = 60000;
constexpr std::size_t kFrameBytes = 4096;

// Uses `depth` frames of kFrameBytes each; the sum keeps the calls from being folded away.
unsigned Descend(int depth) {
  volatile unsigned char frame[kFrameBytes];
  for (std::size_t i = 0; i < kFrameBytes; i += 512)
    frame[i] = static_cast<unsigned char>(depth);
  const unsigned below = depth > 1 ? Descend(depth - 1) : 0u;
  return below + frame[0];
}

struct Descent {
  int depth;
  unsigned sum = 0;
};

unsigned DescendEntry(void* raw) {
  Descent* run = static_cast<Descent*>(raw);
  run->sum = Descend(run->depth);
  return 0;
}

TEST(ThreadStackTest, AThreadWithItsOwnStackSizeCanUseMostOfIt) {
  struct Case {
    std::size_t stackBytes;
    int depth;  // frames of kFrameBytes: three quarters of the stack
  };
  const Case cases[] = {{std::size_t{256} << 10, 48}, {std::size_t{1} << 20, 192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stackBytes);
    Descent run{c.depth};
    Thread thread;
    ASSERT_TRUE(thread.Start(DescendEntry, &run, c.stackBytes));
    ASSERT_TRUE(thread.Join(kThreadEndTimeoutMs));
    thread.Close();
    unsigned expected = 0;
    for (int d = 1; d <= c.depth; ++d)
      expected += static_cast<unsigned char>(d);
    EXPECT_EQ(expected, run.sum);
  }
}

}  // namespace
}  // namespace platform
}  // namespace kvlink
