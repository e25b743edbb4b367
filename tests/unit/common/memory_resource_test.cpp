/*
 * Tests the memory resources and the deleter that returns objects to them. The Pool fixture
 * supplies a pool of 110 blocks, which drain() empties so that a test can work with a known number
 * of free ones. RecordingResource wraps the heap and notes each address and size, which shows
 * whether a handle to a base class gives back the allocation of the whole derived object.
 */
#include "common/pmr/memory_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using cc::pmr::memory_resource_non_blocking;

// The multicast address map's pool: 1760 bytes in blocks of 16.
struct Pool : ::testing::Test {
  memory_resource_non_blocking pool{1760, 16};

  // Takes blocks until the pool throws, which is the expected end of the loop. The blocks are not
  // returned, so the pool stays empty afterwards.
  std::vector<void*> drain() {
    std::vector<void*> blocks;
    for (;;) {
      try {
        blocks.push_back(pool.allocate(16, 8));
      } catch (const std::bad_alloc&) {
        return blocks;
      }
    }
  }
};

TEST_F(Pool, HandsOutEachBlockOnceUntilExhaustedAndReusesReturnedOnes) {
  std::vector<void*> blocks = drain();
  ASSERT_EQ(blocks.size(), 110u);
  EXPECT_EQ(pool.freeCount(), 0);
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), 110u);
  for (void* b : blocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);

  pool.deallocate(blocks[42], 16, 8);
  EXPECT_EQ(pool.freeCount(), 1);
  // Only one block is free, so the request must get that one; a request for 1 byte still uses up a
  // whole block, as the next line shows.
  EXPECT_EQ(pool.allocate(1, 1), blocks[42]);
  EXPECT_THROW(pool.allocate(1, 1), std::bad_alloc);
}

TEST_F(Pool, RefusesRequestsLargerThanABlockEvenWhenBlocksAreFree) {
  EXPECT_THROW(pool.allocate(17, 8), std::bad_alloc);
  EXPECT_EQ(pool.freeCount(), 110);
  EXPECT_NO_THROW(pool.deallocate(pool.allocate(16, 8), 16, 8));
}

TEST_F(Pool, RefusesReleasesThatAreNotAHandedOutBlockAndStaysUnchanged) {
  auto* first = static_cast<unsigned char*>(pool.allocate(16, 8));
  std::vector<void*> rest = drain();  // the buffer's first block is `first`, wherever the queue put it
  rest.push_back(first);
  unsigned char* base = first;
  // The order in which blocks are handed out is not assumed, so the start of the buffer is taken
  // as the lowest address among all of them.
  for (void* b : rest) base = std::min(base, static_cast<unsigned char*>(b));
  // Leaves exactly one block free. Each refused release below must keep the count at 1, and this
  // block also serves as the one released twice.
  pool.deallocate(first, 16, 8);

  int local = 0;
  struct Case {
    const char* what;
    void* p;
  } cases[] = {
      {"one past the end", base + 1760},
      {"before the start", base - 16},
      {"not a multiple of 8", base + 20},
      {"8-aligned inside a block", base + 24},
      {"not from the pool at all", &local},
      {"already free", first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(pool.deallocate(c.p, 16, 8), std::bad_alloc);
    EXPECT_EQ(pool.freeCount(), 1);
  }
  // The double release did not put the block on the free list twice.
  EXPECT_EQ(pool.allocate(16, 8), first);
  EXPECT_THROW(pool.allocate(16, 8), std::bad_alloc);
}

TEST(PoolShape, OnlyWholeBlocksAreHandedOut) {
  memory_resource_non_blocking pool(100, 16);  // six whole blocks and a 4-byte tail
  EXPECT_EQ(pool.freeCount(), 6);
  EXPECT_THROW(memory_resource_non_blocking(16, 0), std::invalid_argument);
}

// Pools and null resources equal only themselves, while two heap resources are equal even as
// separate objects, since memory from one may be released through the other.
TEST(ResourceEquality, FollowsIdentityOfPoolsAndTypeOfHeaps) {
  memory_resource_non_blocking a(64, 16), b(64, 16);
  cc::pmr::memory_resource_heap otherHeap;
  cc::pmr::NullMemoryResource otherNull;
  auto& heap = cc::pmr::heapMemoryResource();
  auto& null = cc::pmr::nullMemoryResource();

  EXPECT_TRUE(a.is_equal(a));
  EXPECT_FALSE(a.is_equal(b));
  EXPECT_FALSE(a.is_equal(heap));
  EXPECT_TRUE(heap.is_equal(otherHeap));
  EXPECT_FALSE(heap.is_equal(a));
  EXPECT_TRUE(null.is_equal(null));
  EXPECT_FALSE(null.is_equal(otherNull));
  EXPECT_FALSE(null.is_equal(heap));
}

TEST(NullResource, RefusesEveryAllocationAndIgnoresReleases) {
  auto& null = cc::pmr::nullMemoryResource();
  for (uint32_t bytes : {0u, 1u, 4096u}) EXPECT_THROW(null.allocate(bytes, 8), std::bad_alloc) << bytes;
  int local = 0;
  EXPECT_NO_THROW(null.deallocate(&local, sizeof local, alignof(int)));
}

// Records what it was asked to release, so the deleter's size and address can be checked.
struct RecordingResource : cc::pmr::memory_resource {
  // Does the real work, so that recorded blocks are usable memory.
  cc::pmr::memory_resource_heap heap;
  std::vector<std::pair<void*, uint32_t>> allocated, released;

  void* do_allocate(uint32_t bytes, uint32_t alignment) override {
    void* p = heap.allocate(bytes, alignment);
    allocated.emplace_back(p, bytes);
    return p;
  }
  void do_deallocate(void* p, uint32_t bytes, uint32_t alignment) override {
    released.emplace_back(p, bytes);
    heap.deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return &other == this; }
};

// Goes up by two for each Derived destroyed, once in its own destructor and once in Base's. A
// count of 1 would mean that the derived part was skipped.
int destroyed = 0;
struct Base {
  virtual ~Base() { ++destroyed; }
  int base = 0;
};
struct Other {
  virtual ~Other() = default;
  char pad[24] = {};
};
// Base is the second base: a Base* does not point at the start of the allocation.
struct Derived : Other, Base {
  ~Derived() override { ++destroyed; }
  // Long enough to need its own heap memory in common string implementations, so a skipped
  // destructor would also leak.
  std::string payload = std::string(100, 'x');
};

TEST(DeleterAlloc, ReturnsTheWholeDerivedObjectToItsResource) {
  RecordingResource resource;
  destroyed = 0;
  {
    cc::pmr::unique_ptr<Base> handle = cc::pmr::make_unique<Derived>(&resource);
    // Confirms the premise of the test: the handle's pointer differs from the allocated address,
    // so the deleter cannot simply release what the handle holds.
    EXPECT_NE(static_cast<void*>(handle.get()), resource.allocated.at(0).first);
  }
  EXPECT_EQ(destroyed, 2);
  ASSERT_EQ(resource.released.size(), 1u);
  // Both the address and the size must be those of the Derived allocation, not of the Base part.
  EXPECT_EQ(resource.released[0], std::make_pair(resource.allocated[0].first, uint32_t(sizeof(Derived))));
}

TEST(DeleterAlloc, WithoutResourceUsesTheGlobalHeapAndNullHandlesDeleteNothing) {
  destroyed = 0;
  { cc::pmr::unique_ptr<Base> handle = cc::pmr::make_unique<Derived>(nullptr); }  // ASan checks the release
  EXPECT_EQ(destroyed, 2);
  { cc::pmr::unique_ptr<Base> empty(nullptr, cc::pmr::deleter_alloc<Base>(&cc::pmr::nullMemoryResource())); }
  // The count is unchanged: a null handle runs no destructor, even though it carries a resource.
  EXPECT_EQ(destroyed, 2);
}

TEST(DeleterAlloc, AFailedConstructionGivesTheStorageBack) {
  RecordingResource resource;
  struct Throws {
    Throws() { throw std::runtime_error("no"); }
  };
  EXPECT_THROW(cc::pmr::make_unique<Throws>(&resource), std::runtime_error);
  // The constructor threw after the storage was taken, and no handle exists to release it, so
  // make_unique has to do so itself.
  EXPECT_EQ(resource.released.size(), 1u);
}

}  // namespace
