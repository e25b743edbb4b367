/*
 * Empties a fixed-size pool of indices, gives some back and empties it again, so that the order of
 * the second drain shows how free indices queue. Each test builds its own pool, so the tests share
 * no state.
 */
#include "network/common/util/PoolIndexer.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using fieldbus::common::util::PoolIndexer;

namespace {

std::vector<unsigned> drain(PoolIndexer& pool) {
  std::vector<unsigned> taken;
  for (auto [index, present] = pool.acquireIndex(); present; std::tie(index, present) = pool.acquireIndex()) {
    taken.push_back(index);
  }
  return taken;
}

}  // namespace

TEST(PoolIndexer, HandsOutInOrderAndReusesOldestReleasedFirst) {
  PoolIndexer pool("p", 3, nullptr);
  EXPECT_EQ(drain(pool), (std::vector<unsigned>{0, 1, 2}));
  EXPECT_EQ(pool.inUse(), 3);
  EXPECT_TRUE(pool.releaseIndex(1));
  EXPECT_TRUE(pool.releaseIndex(0));
  EXPECT_EQ(pool.inUse(), 1);
  EXPECT_EQ(drain(pool), (std::vector<unsigned>{1, 0}));
  // The count went 3, 1, 3: the peak neither falls with a release nor adds up over takings.
  EXPECT_EQ(pool.maxInUse(), 3u);
}

TEST(PoolIndexer, EmptyPoolHasNothing) {
  PoolIndexer pool("empty", 0, nullptr);
  EXPECT_FALSE(pool.acquireIndex().second);
  EXPECT_FALSE(pool.releaseIndex(0));
}

TEST(PoolIndexer, SizeLimitOfTheQueue) {
  // The boost queue needs one node more than it has entries, so 65534 indices use the full 65535
  // nodes and one index more makes the constructor throw.
  PoolIndexer largest("largest", 65534, nullptr);
  const auto all = drain(largest);
  ASSERT_EQ(all.size(), 65534u);
  EXPECT_EQ(all.back(), 65533u);

  try {
    PoolIndexer tooLarge("too large", 65535, nullptr);
    FAIL() << "count 65535 was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boost.lockfree: freelist size is limited to a maximum of 65535 objects");
  }
}

TEST(PoolIndexer, RefusesReleaseOfIndexNotTaken) {
  PoolIndexer pool("p", 4, nullptr);
  ASSERT_EQ(pool.acquireIndex().first, 0u);
  ASSERT_EQ(pool.acquireIndex().first, 1u);
  // Leaves 0 as the one index taken, with 2, 3, 1 queued.
  ASSERT_TRUE(pool.releaseIndex(1));

  struct Case {
    const char* what;
    unsigned index;
  } const cases[] = {{"already released", 1}, {"never taken", 3}, {"out of range", 4}, {"far out", 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    EXPECT_FALSE(pool.releaseIndex(c.index)) << c.what;
  }
  EXPECT_EQ(pool.inUse(), 1);
  // The refused releases queued nothing: exactly 2, 3 and 1 remain free, in that order.
  EXPECT_EQ(drain(pool), (std::vector<unsigned>{2, 3, 1}));
}
