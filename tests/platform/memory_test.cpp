// The huge array: blocks of 65,536 bytes grown one at a time, contents kept.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/scripted_keys.h"

namespace vexa::testing {
namespace {

TEST(HugeArray, GrowsBlockByBlockKeepingWhatWasWritten) {
  RefusingMemory memory;
  {
    HugeArray array(memory);
    ASSERT_EQ(array.Grow(1), 0);
    std::memset(array.block(0), 0x5A, HugeArray::kBlockSize);
    ASSERT_EQ(array.Grow(3), 0);
    EXPECT_EQ(array.blocks(), 3u);
    EXPECT_EQ(array.block(0)[HugeArray::kBlockSize - 1], std::byte{0x5A});
    // Each block is a whole 65,536 bytes: writing its last byte is in range.
    array.block(2)[HugeArray::kBlockSize - 1] = std::byte{1};
    EXPECT_EQ(memory.live_blocks(), 3);
  }
  EXPECT_EQ(memory.live_blocks(), 0);
}

TEST(HugeArray, RefusedGrowthKeepsTheBlocksAlreadyHeld) {
  RefusingMemory memory;
  HugeArray array(memory);
  ASSERT_EQ(array.Grow(2), 0);
  memory.RefuseNth(1);
  EXPECT_NE(array.Grow(3), 0);
  EXPECT_EQ(array.blocks(), 2u);
  array.Release();
  EXPECT_EQ(array.blocks(), 0u);
  EXPECT_EQ(memory.live_blocks(), 0);
}

}  // namespace
}  // namespace vexa::testing
