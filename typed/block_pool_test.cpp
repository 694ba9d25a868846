#include "typed/block_pool.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "platform/process.h"
#include "testing/server_peers.h"

namespace kvlink {
namespace {

// Frees the blocks a test took out of the pool, whatever the test's outcome.
class TakenBlocks {
 public:
  explicit TakenBlocks(BlockPool* pool) : pool_(pool) {}
  ~TakenBlocks() {
    for (DataBlock* block : blocks_)
      pool_->GiveBack(block);
  }
  DataBlock* Keep(DataBlock* block) {
    blocks_.push_back(block);
    return block;
  }
  // Called before a test gives its blocks back itself; otherwise the destructor would return them
  // a second time.
  void Forget() { blocks_.clear(); }

 private:
  BlockPool* pool_;
  std::vector<DataBlock*> blocks_;
};

// Counts the blocks the pool makes, and refuses to make any while `refuse` is set.
int madeCount = 0;
bool refuse = false;
void* CountingAllocate(std::size_t bytes) {
  if (refuse) return nullptr;
  ++madeCount;
  return ::operator new(bytes, std::nothrow);
}

class CountedPool : public ::testing::Test {
 protected:
  void SetUp() override {
    madeCount = 0;
    refuse = false;
  }
  BlockPool pool{&CountingAllocate};
};

TEST(BlockPoolTest, SizeClassesFitTheLengthAndDouble) {
  // Pairs such as 16 and 17, or 1024 and 1025, lie on both sides of a class boundary: the first
  // fits exactly, the second moves to the next capacity, 32 or 2048.
  const struct {
    int32_t length;
    int32_t capacity;
  } cases[] = {{0, 16},      {1, 16},      {16, 16},       {17, 32},           {100, 128},
               {1024, 1024}, {1025, 2048}, {65536, 65536}, {1048575, 1048576}, {1048576, 1048576}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.capacity, BlockPool::CapacityOf(BlockPool::ClassFor(c.length))) << c.length;
  }
  EXPECT_EQ(BlockPool::kClassCount - 1, BlockPool::ClassFor(DataBlock::kMaxLength));
}

TEST_F(CountedPool, TakeMakesABlockThatFitsItsLengthAndIsWholeWritable) {
  EXPECT_EQ(0u, BlockPoolTestPeer(pool).Count());
  for (int32_t length : {0, 17, 300, DataBlock::kMaxLength}) {
    DataBlock* block = pool.Take(length);
    ASSERT_NE(nullptr, block) << length;
    EXPECT_EQ(-1, block->sequence) << "a new block";
    EXPECT_EQ(0, block->length);
    EXPECT_EQ(BlockPool::CapacityOf(BlockPool::ClassFor(length)), block->capacity);
    // The whole data area is writable (ASan reports it otherwise).
    block->data()[0] = 1;
    block->data()[block->capacity - 1] = 2;
    pool.GiveBack(block);
  }
  EXPECT_EQ(4, madeCount);
  EXPECT_EQ(4u, BlockPoolTestPeer(pool).Count());
  EXPECT_EQ(0u, BlockPoolTestPeer(pool).InUse());
  EXPECT_EQ(nullptr, pool.Take(-1));
  EXPECT_EQ(nullptr, pool.Take(DataBlock::kMaxLength + 1));
}

TEST_F(CountedPool, BlocksOfAClassAreReusedOldestFirstAndOthersAreNotTouched) {
  TakenBlocks taken(&pool);
  DataBlock* first = taken.Keep(pool.Take(10));
  DataBlock* second = taken.Keep(pool.Take(16));
  DataBlock* large = taken.Keep(pool.Take(5000));
  ASSERT_NE(nullptr, large);
  taken.Forget();
  pool.GiveBack(second);
  pool.GiveBack(large);
  pool.GiveBack(first);
  EXPECT_EQ(3, madeCount);
  EXPECT_EQ(2u, BlockPoolTestPeer(pool).Count(0));
  // The small class gives back in the order second, first; the large block is left alone.
  EXPECT_EQ(second, taken.Keep(pool.Take(1)));
  EXPECT_EQ(first, taken.Keep(pool.Take(0)));
  DataBlock* fresh = taken.Keep(pool.Take(2));
  EXPECT_NE(nullptr, fresh);
  EXPECT_EQ(4, madeCount) << "an empty class makes a new block";
  EXPECT_EQ(large, taken.Keep(pool.Take(4097)));
  EXPECT_EQ(4, madeCount);
  EXPECT_EQ(0u, BlockPoolTestPeer(pool).Count());
}

TEST_F(CountedPool, TakingAndGivingBackInTurnMakesNothingOnceWarm) {
  std::vector<DataBlock*> window;
  for (int frame = 0; frame < 1000; ++frame) {
    window.push_back(pool.Take(DataBlock::kMaxLength));
    ASSERT_NE(nullptr, window.back());
    // At most 22 blocks are out at once: the push makes the window 22 long, then the oldest goes
    // back. From then on each Take finds the block returned in the round before, so 1000 rounds
    // make no more than 22.
    if (window.size() > 21) {
      pool.GiveBack(window.front());
      window.erase(window.begin());
    }
  }
  EXPECT_LE(madeCount, 22);
  for (DataBlock* block : window)
    pool.GiveBack(block);
}

TEST_F(CountedPool, GivingBackPastTheRetainedBytesFreesTheBlock) {
  const int sizeClass = BlockPool::ClassFor(DataBlock::kMaxLength);
  const std::size_t kept = BlockPool::kRetainedBytes / BlockPool::BlockBytes(sizeClass);
  std::vector<DataBlock*> blocks;
  for (std::size_t i = 0; i < kept + 3; ++i)
    blocks.push_back(pool.Take(DataBlock::kMaxLength));
  for (DataBlock* block : blocks)
    pool.GiveBack(block);
  EXPECT_EQ(kept, BlockPoolTestPeer(pool).Count());
  EXPECT_LE(BlockPoolTestPeer(pool).RetainedBytes(), BlockPool::kRetainedBytes);
  EXPECT_EQ(0u, BlockPoolTestPeer(pool).InUse());
}

// A class given back recently is kept over one that was not: after a late-read burst of one
// size fills the pool, a block of another size still finds room and is reused.
TEST_F(CountedPool, TheClassGivenBackLeastRecentlyMakesRoom) {
  const int32_t kOlder = 65536;
  const int32_t kNewer = 4096;
  const int32_t kLarge = DataBlock::kMaxLength;
  const int older = BlockPool::ClassFor(kOlder);
  const int newer = BlockPool::ClassFor(kNewer);
  const int large = BlockPool::ClassFor(kLarge);
  // Half the retained bytes each, the older class given back first.
  const std::size_t olderCount = BlockPool::kRetainedBytes / 2 / BlockPool::BlockBytes(older);
  const std::size_t newerCount = BlockPool::kRetainedBytes / 2 / BlockPool::BlockBytes(newer);
  std::vector<DataBlock*> blocks;
  for (std::size_t i = 0; i < olderCount; ++i)
    blocks.push_back(pool.Take(kOlder));
  for (std::size_t i = 0; i < newerCount; ++i)
    blocks.push_back(pool.Take(kNewer));
  for (DataBlock* block : blocks) {
    ASSERT_NE(nullptr, block);
    pool.GiveBack(block);
  }
  ASSERT_EQ(olderCount, BlockPoolTestPeer(pool).Count(older));
  ASSERT_EQ(newerCount, BlockPoolTestPeer(pool).Count(newer));
  ASSERT_GT(BlockPoolTestPeer(pool).RetainedBytes() + BlockPool::BlockBytes(large),
            BlockPool::kRetainedBytes)
      << "the pool must be too full for the large block";

  for (int frame = 0; frame < 3; ++frame) {
    DataBlock* block = pool.Take(kLarge);
    ASSERT_NE(nullptr, block);
    pool.GiveBack(block);
  }
  EXPECT_EQ(1u, BlockPoolTestPeer(pool).Count(large))
      << "the large block was freed instead of kept";
  EXPECT_EQ(olderCount + newerCount + 1, static_cast<std::size_t>(madeCount))
      << "each large frame made its own block";
  EXPECT_EQ(newerCount, BlockPoolTestPeer(pool).Count(newer))
      << "the class given back more recently lost blocks";
  EXPECT_LT(BlockPoolTestPeer(pool).Count(older), olderCount);
  EXPECT_LE(BlockPoolTestPeer(pool).RetainedBytes(), BlockPool::kRetainedBytes);
  EXPECT_FALSE(BlockPoolTestPeer(pool).Draining()) << "a full pool is not a release in bulk";
}

// A flood of small frames read back: the pool keeps little and the process's resident memory
// returns to within a few MiB of where it was before the flood.
TEST(BlockPoolBulkTest, AReleaseInBulkGivesTheMemoryBackToTheSystem) {
  BlockPool pool;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps what is freed for itself";
#endif
  // Twice the bulk threshold of 16-byte blocks, their descriptors counted.
  const std::size_t count = 2 * BlockPool::kBulkReleaseBytes / BlockPool::BlockBytes(0);
  const std::uint64_t before = platform::ResidentBytes();
  ASSERT_GT(before, 0u) << "no resident figure on this system";
  std::uint64_t flooded = 0;
  {
    std::vector<DataBlock*> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(pool.Take(16));
      ASSERT_NE(nullptr, blocks.back());
      blocks.back()->data()[0] = 1;
    }
    flooded = platform::ResidentBytes();
    for (DataBlock* block : blocks)
      pool.GiveBack(block);
  }
  const std::uint64_t after = platform::ResidentBytes();
  const std::uint64_t mib = 1u << 20;
  ASSERT_GT(flooded, before + BlockPool::kBulkReleaseBytes) << "the flood did not show";
  EXPECT_TRUE(BlockPoolTestPeer(pool).Draining());
  EXPECT_LE(BlockPoolTestPeer(pool).RetainedBytes(), BlockPool::kDrainRetainedBytes);
  const std::string figures = "resident " + std::to_string(before / mib) +
                              " MiB before the flood, " + std::to_string(flooded / mib) +
                              " MiB with it, " + std::to_string(after / mib) +
                              " MiB after it was read back";
  if (platform::HeapReturnsEveryFreePage()) {
    EXPECT_LE(after, before + 8 * mib) << figures;
  } else {
    // msvcrt's heap decommits what it chooses: at least a quarter of the flood goes back.
    EXPECT_LE(after - before, (flooded - before) / 4 * 3) << figures;
  }

  // In use rising as far again ends the draining; the pool keeps blocks as before.
  std::vector<DataBlock*> again;
  for (std::size_t i = 0; i < count; ++i)
    again.push_back(pool.Take(16));
  EXPECT_FALSE(BlockPoolTestPeer(pool).Draining());
  for (DataBlock* block : again)
    pool.GiveBack(block);
  pool.FreeAll();
}

TEST_F(CountedPool, ARefusedAllocationGivesNothingAndTheNextTakeWorks) {
  refuse = true;
  EXPECT_EQ(nullptr, pool.Take(100));
  EXPECT_EQ(0u, BlockPoolTestPeer(pool).InUse());
  refuse = false;
  DataBlock* block = pool.Take(100);
  ASSERT_NE(nullptr, block);
  pool.GiveBack(block);
  refuse = true;
  EXPECT_EQ(block, pool.Take(128)) << "a kept block needs no allocation";
  pool.GiveBack(block);
}

TEST_F(CountedPool, FreeAllEmptiesEveryClass) {
  for (int32_t length : {1, 200, 70000}) {
    pool.GiveBack(pool.Take(length));
  }
  EXPECT_EQ(3u, BlockPoolTestPeer(pool).Count());
  pool.FreeAll();
  EXPECT_EQ(0u, BlockPoolTestPeer(pool).Count());
  EXPECT_EQ(0u, BlockPoolTestPeer(pool).RetainedBytes());
  DataBlock* block = pool.Take(1);
  ASSERT_NE(nullptr, block) << "a freed pool makes blocks again";
  pool.GiveBack(block);
}

}  // namespace
}  // namespace kvlink
