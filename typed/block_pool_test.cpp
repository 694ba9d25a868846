#include "typed/block_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvlink {
namespace {

// Frees the blocks a test took out of the pool, whatever the test's outcome.
class TakenBlocks {
 public:
  ~TakenBlocks() {
    for (DataBlock* block : blocks_)
      delete block;
  }
  DataBlock* Keep(DataBlock* block) {
    blocks_.push_back(block);
    return block;
  }
  void Forget() { blocks_.clear(); }

 private:
  std::vector<DataBlock*> blocks_;
};

TEST(BlockPoolTest, FillMakesFreshBlocksInBatches) {
  BlockPool pool;
  EXPECT_TRUE(pool.IsEmpty());
  ASSERT_TRUE(pool.Fill());
  EXPECT_EQ(100u, pool.Count());
  EXPECT_FALSE(pool.IsEmpty());
  DataBlock* block = pool.TakeFront();
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(-1, block->sequence);
  EXPECT_EQ(0, block->length);
  ASSERT_NE(nullptr, block->data);
  // The whole data area is writable.
  block->data[0] = 1;
  block->data[DataBlock::kDataSize - 1] = 2;
  pool.GiveBack(block);
  EXPECT_EQ(100u, pool.Count());
}

TEST(BlockPoolTest, TakeFrontOfEmptyPoolGivesNothing) {
  BlockPool pool;
  EXPECT_EQ(nullptr, pool.TakeFront());
}

TEST(BlockPoolTest, BlocksLeaveInTheOrderTheyCameBackAfterThoseAlreadyThere) {
  BlockPool pool;
  TakenBlocks taken;
  ASSERT_TRUE(pool.Fill());
  DataBlock* first = taken.Keep(pool.TakeFront());
  DataBlock* second = taken.Keep(pool.TakeFront());
  DataBlock* third = taken.Keep(pool.TakeFront());
  ASSERT_NE(nullptr, third);
  EXPECT_NE(first, second);
  // Give back in the order third, first: they must come out after the 97 left in the pool.
  pool.GiveBack(third);
  pool.GiveBack(first);
  taken.Forget();
  taken.Keep(second);
  for (int i = 0; i < 97; ++i) {
    DataBlock* block = pool.TakeFront();
    ASSERT_NE(nullptr, block);
    EXPECT_NE(third, block) << "given back too early, at position " << i;
    EXPECT_NE(first, block) << "given back too early, at position " << i;
    taken.Keep(block);
  }
  EXPECT_EQ(third, taken.Keep(pool.TakeFront()));
  EXPECT_EQ(first, taken.Keep(pool.TakeFront()));
  EXPECT_TRUE(pool.IsEmpty());
}

TEST(BlockPoolTest, FillAddsAHundredToWhatIsThereAndFreeAllEmpties) {
  BlockPool pool;
  ASSERT_TRUE(pool.Fill());
  TakenBlocks taken;
  for (int i = 0; i < 97; ++i)
    taken.Keep(pool.TakeFront());
  ASSERT_EQ(3u, pool.Count());
  ASSERT_TRUE(pool.Fill());
  EXPECT_EQ(103u, pool.Count());
  pool.FreeAll();
  EXPECT_EQ(0u, pool.Count());
  EXPECT_TRUE(pool.IsEmpty());
  ASSERT_TRUE(pool.Fill()) << "a freed pool fills again";
  EXPECT_EQ(100u, pool.Count());
}

}  // namespace
}  // namespace kvlink
