// The sink and the fixed-block pool must not touch the heap once they are made: they serve paths
// where the heap lock cannot be taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "common/pmr/memory_resource.h"
#include "common/syslog/Syslog.h"

namespace {
// Per thread, so that allocations made by other threads do not disturb the count.
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// Replaces the global operator for the whole program. It takes memory from malloc, and the deletes
// below must use free to match. A request for 0 bytes becomes 1, because new may not return null.
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Counts allocations for as long as it lives. Whatever may allocate has to be set up before it is
// created.
struct Count {
  Count() {
    allocations = 0;
    counting = true;
  }
  ~Count() { counting = false; }
};

TEST(NoAllocation, LoggingIntoTheSinkAndReadingRawLinesBack) {
  cc::syslog::Syslog syslog(std::make_unique<cc::syslog::DummySyslogSettings>(0));
  auto logger = syslog.getLogger(std::string(70, 'n'));
  auto& reader = *syslog.getReader();
  const std::string longText(140, 'x');
  Count count;
  for (int round = 0; round < 3; ++round) {
    // 250 lines in one go are more than the sink's 200 slots, and each text is longer than a slot
    // holds, so dropping and cutting are covered as well.
    for (int i = 0; i < 250; ++i) logger->log5() << "line " << i << ' ' << 2.5 << longText;
    while (reader.getLineRaw([](const cc::syslog::LogMsg&) {})) {
    }
    reader.takeDroppedCount();
  }
  EXPECT_EQ(allocations, 0);
}

TEST(NoAllocation, TakingAndReturningPoolBlocks) {
  cc::pmr::memory_resource_non_blocking pool(1760, 16);
  Count count;
  for (int round = 0; round < 1000; ++round) pool.deallocate(pool.allocate(16, 8), 16, 8);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
