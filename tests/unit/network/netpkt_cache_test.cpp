// A cache-aligned pool drops the cache lines of a returned buffer, so that the next reception by DMA
// into it is not hidden by stale lines; exactly that buffer's lines, nothing of its neighbours.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "network/ll/netpkt/NetPktStorage.h"
#include "sim/cache.h"

using namespace fieldbus::ll::netpkt;

namespace {

uint32_t address(const uint8_t* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

sim::CacheOp invalidate(const uint8_t* start, uint32_t length) {
  return {sim::CacheOpKind::DInvalidateRange, address(start), length};
}

}  // namespace

TEST(NetPktCache, ReleaseInvalidatesTheLinesTheFrameOccupied) {
  struct Case {
    unsigned size;
    uint32_t lines;  // bytes invalidated from the buffer start
  } const cases[] = {{0, 0}, {1, 32}, {32, 32}, {33, 64}, {60, 64}, {127, 128}, {128, 128}};
  NetPktStorage pool(100, 2, "rx", nullptr, true);  // 100 bytes rounded up to 128
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto p = pool.allocate(0, NetPkt::kNoTag);
    ASSERT_TRUE(p);
    uint8_t* block = p->data();
    p->setPacketSize(c.size, 0);
    sim::clear_cache_ops();
    p.reset();
    const auto ops = sim::cache_ops();
    if (c.lines == 0) {
      EXPECT_TRUE(ops.empty());
    } else {
      EXPECT_EQ(ops, std::vector<sim::CacheOp>{invalidate(block, c.lines)});
    }
  }
}

TEST(NetPktCache, NeverPastTheBufferAndOnlyForCacheAlignedPools) {
  NetPktStorage aligned(64, 1, "rx", nullptr, true);
  NetPktStorage plain(64, 1, "tx", nullptr, false);
  NetPktStorage memoryless(0, 1, "wrap", nullptr, true);
  std::vector<uint8_t> big(4000, 0);

  // A frame placed elsewhere with a size far beyond the buffer: only the buffer's two lines go.
  auto p = aligned.allocate(0, NetPkt::kNoTag);
  uint8_t* block = p->data();
  p->assignFrame(big.data(), 4000, 0, NetPkt::kNoTag);
  sim::clear_cache_ops();
  p.reset();
  EXPECT_EQ(sim::cache_ops(), std::vector<sim::CacheOp>{invalidate(block, 64)});

  sim::clear_cache_ops();
  auto q = plain.allocate(0, NetPkt::kNoTag);
  q->setPacketSize(64, 0);
  q.reset();
  auto w = memoryless.allocate(big.data(), 4000, 0, NetPkt::kNoTag);
  w.reset();
  EXPECT_TRUE(sim::cache_ops().empty());
}

TEST(NetPktCache, EachBufferOfAChainIsInvalidatedInItsOwnPool) {
  NetPktStorage first(64, 1, "first", nullptr, true);
  NetPktStorage second(256, 1, "second", nullptr, true);
  auto head = first.allocate(0, NetPkt::kNoTag);
  head->setPacketSize(64, 0);
  head->chained() = second.allocate(0, NetPkt::kNoTag);
  head->chained()->setPacketSize(100, 0);
  const uint8_t* a = head->data();
  const uint8_t* b = head->chained()->data();
  sim::clear_cache_ops();
  head.reset();
  EXPECT_EQ(sim::cache_ops(), (std::vector<sim::CacheOp>{invalidate(a, 64), invalidate(b, 128)}));
}
