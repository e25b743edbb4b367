// Taking, parking and giving back packets must not touch the heap once the pools are built: the
// kit's thread and the networking thread do it for every frame.
#include <gtest/gtest.h>

#include "counting_new.h"
#include "network/common/util/UniquePtrStorage.h"
#include "network/ll/netpkt/NetPktStorage.h"

using namespace fieldbus::ll::netpkt;

TEST(NetPktHotPath, NoHeapAllocation) {
  NetPktStorage buffers(2080, 8, "rx", nullptr, true);
  NetPktStorage wrappers(0, 8, "wrap", nullptr, false);
  fieldbus::common::util::UniquePtrStorage<NetPktPtr> parked(8);
  uint8_t frame[60] = {};

  counting_new::start();
  for (int round = 0; round < 100; ++round) {
    auto head = buffers.allocate(0, NetPkt::kNoTag);
    head->setPacketSize(60, 14);
    head->chained() = wrappers.allocate(frame, sizeof frame, 0, NetPkt::kNoTag);
    void* handle = parked.push(std::move(head));
    auto back = parked.pop(handle);
    back.reset();
  }
  EXPECT_EQ(counting_new::stop(), 0u);
  EXPECT_EQ(buffers.inUse(), 0);
  EXPECT_EQ(wrappers.inUse(), 0);
}
