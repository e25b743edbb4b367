/*
 * Checks the lock-free containers and the fixed-block pool built for use without locks. The queue
 * is tested on one thread for order and capacity. The index stack and the pool are shared by four
 * threads that mark what they take and look for another owner's mark; a final count shows that
 * nothing was lost or added.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/lockfree/BoundedQueue.h"
#include "common/lockfree/IndexStack.h"
#include "common/pmr/memory_resource.h"

namespace {

// Each lap refills the ring and takes two items, so the positions shift against the size of 3. Lap
// 0 pushes 0, 1, 2 and pops 0, 1; lap 1 can then push only 3 and 4.
TEST(BoundedQueue, KeepsOrderAcrossManyLapsOfAnOddSizedRing) {
  cc::lockfree::BoundedQueue<int> queue(3);
  int next = 0, expected = 0, out = -1;
  for (int lap = 0; lap < 10; ++lap) {
    while (queue.push(next)) ++next;
    EXPECT_EQ(next - expected, 3) << "lap " << lap;
    ASSERT_FALSE(queue.empty());
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, expected++);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, expected++);
  }
  while (queue.pop(out)) EXPECT_EQ(out, expected++);
  EXPECT_EQ(expected, next);
  EXPECT_TRUE(queue.empty());
}

TEST(IndexStack, GivesEachIndexToOneThreadAtATime) {
  cc::lockfree::IndexStack stack(8);
  for (uint32_t i = 0; i < 8; ++i) stack.push(i);
  std::vector<std::atomic<int>> owners(8);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20000; ++round) {
        uint32_t index = 0;
        if (!stack.pop(index)) continue;
        // A count other than zero means that another thread holds the same index at this moment.
        if (owners[index].fetch_add(1) != 0) ++clashes;
        // The mark must go before the push, since another thread may pop the index as soon as it
        // is back.
        owners[index].fetch_sub(1);
        stack.push(index);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  int count = 0;
  for (uint32_t index = 0; stack.pop(index);) ++count;
  EXPECT_EQ(count, 8);
}

TEST(PoolConcurrency, SeveralThreadsNeverShareABlock) {
  cc::pmr::memory_resource_non_blocking pool(64 * 16, 16);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &clashes, t] {
      for (int round = 0; round < 5000; ++round) {
        auto* p = static_cast<volatile int*>(pool.allocate(16, 8));
        *p = t;
        // Gives other threads a chance to run while the block is held, so that a shared block
        // would be overwritten before the check.
        std::this_thread::yield();
        if (*p != t) ++clashes;
        pool.deallocate(const_cast<int*>(p), 16, 8);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(pool.freeCount(), 64);
}

}  // namespace
