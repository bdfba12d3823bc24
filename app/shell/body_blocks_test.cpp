#include "app/shell/body_blocks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace orvanta::shell {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// The pool hands out the smallest free block that fits, never one that is busy, and takes back
// only what it handed out.
TEST(BodyBlocks, ReusesTheSmallestFreeBlockThatFits) {
  BodyBlocks pool;
  auto small = pool.acquire(100 * 1024);
  auto large = pool.acquire(3 * MiB);
  ASSERT_TRUE(small && large);
  EXPECT_EQ(small->capacity, MiB);
  EXPECT_EQ(large->capacity, 4 * MiB);
  EXPECT_NE(small->id, large->id);
  // Busy blocks are not handed out again.
  auto third = pool.acquire(10);
  ASSERT_TRUE(third);
  EXPECT_NE(third->id, small->id);
  EXPECT_NE(third->id, large->id);
  for (const auto& b : {small, large, third}) pool.written(b->id);
  pool.release({small->id, large->id, 987654321});
  auto again = pool.acquire(2 * MiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, large->id);
  auto fits = pool.acquire(MiB);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->id, small->id);
  EXPECT_EQ(pool.block_count(), 3u);
  // What is written is there for the web process's mapping of the same descriptor.
  std::memcpy(fits->addr, "body", 4);
  char seen[4] = {};
  ASSERT_EQ(::pread(fits->fd, seen, 4, 0), 4);
  EXPECT_EQ(std::memcmp(seen, "body", 4), 0);
}

// A block is free once this process has written it and the page has released it, in either
// order: the page may give up on a body that is still being written.
TEST(BodyBlocks, FreeOnceWrittenAndReleased) {
  for (bool release_first : {true, false}) {
    BodyBlocks pool;
    auto b = pool.acquire(MiB);
    ASSERT_TRUE(b);
    if (release_first) {
      pool.release({b->id});
    } else {
      pool.written(b->id);
    }
    auto other = pool.acquire(MiB);
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, b->id) << release_first;
    if (release_first) {
      pool.written(b->id);
    } else {
      pool.release({b->id});
    }
    auto again = pool.acquire(MiB);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, b->id) << release_first;
  }
}

// Free blocks beyond the pool's keep are closed, the largest first, and named once.
TEST(BodyBlocks, ClosesFreeBlocksBeyondItsKeep) {
  BodyBlocks pool(5 * MiB);
  auto a = pool.acquire(MiB), b = pool.acquire(4 * MiB), c = pool.acquire(2 * MiB);
  ASSERT_TRUE(a && b && c);
  for (const auto& x : {a, b, c}) pool.written(x->id);
  pool.release({a->id, b->id});
  EXPECT_TRUE(pool.take_dropped().empty());
  pool.release({c->id});
  EXPECT_EQ(pool.take_dropped(), std::vector<std::uint64_t>{b->id});
  EXPECT_TRUE(pool.take_dropped().empty());
  EXPECT_EQ(pool.block_count(), 2u);
}

// The web process gets the descriptor: it can neither shrink the block under this process's
// writes nor lift the seal.
TEST(BodyBlocks, BlocksAreSealedAtTheirSize) {
  BodyBlocks pool;
  auto b = pool.acquire(10);
  ASSERT_TRUE(b);
  EXPECT_NE(::ftruncate(b->fd, 0), 0);
  EXPECT_NE(::ftruncate(b->fd, static_cast<off_t>(b->capacity * 2)), 0);
}

}  // namespace
}  // namespace orvanta::shell
