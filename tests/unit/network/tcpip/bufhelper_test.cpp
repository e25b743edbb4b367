// The kit's network buffers and their data blocks from the network layer's pools.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "network/tl/tcpip/port/BufHelper.h"
#include "sim/harness.h"
#include "xnet/xnet_port.h"

namespace {

using namespace xnet_port;

std::map<unsigned, int32_t> inUse() {
  std::map<unsigned, int32_t> out;
  bufHelperForEachPool([&](fieldbus::ll::netpkt::NetPktStorage& p) { out[p.bufferSize()] = p.inUse(); });
  return out;
}

TEST(BufHelper, SizeClasses) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 128},       {128, 128},     {129, 2080},  {1536, 2080},
                                                 {2080, 2080},   {2081, 35040},  {35039, 35040},
                                                 {35040, 35040}, {40000, 40000}};
  for (const auto& c : cases) EXPECT_EQ(netbufSizeClass(c.first), c.second) << c.first;
  std::vector<unsigned> order;
  bufHelperForEachPool([&](fieldbus::ll::netpkt::NetPktStorage& p) { order.push_back(p.bufferSize()); });
  EXPECT_EQ(order, (std::vector<unsigned>{136, 2088, 35048}));
}

TEST(BufHelper, BlocksCarryTheirOwnerAndGoBack) {
  xnet_netbuf a{}, b{};
  a.id = 7;
  b.id = 8;
  const auto before = inUse();
  EXPECT_EQ(bufHelperAttach(35049, &a, nullptr), nullptr);  // no pool that large
  uint8_t* data = bufHelperAttach(128, &a, nullptr);
  ASSERT_NE(data, nullptr);
  uint32_t marker;
  std::memcpy(&marker, data - 8, 4);
  EXPECT_EQ(marker, kBufHelperMarker);
  EXPECT_EQ(inUse().at(136), before.at(136) + 1);

  // The kit's lookup of a data area (the kit keeps its own buffers; these two stand outside it).
  EXPECT_EQ(bufHelperDataToNetbuf(data), nullptr);
  // Re-attaching a block by its handle keeps the block.
  void* handle = a.handle;
  EXPECT_EQ(bufHelperAttach(136, &b, handle), data);
  EXPECT_EQ(b.data, data);
  bufHelperRelease(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.handle, nullptr);
  EXPECT_EQ(inUse(), before);
  bufHelperRelease(&b);  // nothing left: nothing happens

  // The small pool holds 371 blocks.
  std::vector<xnet_netbuf> many(372);
  size_t attached = 0;
  for (auto& m : many) attached += bufHelperAttach(100, &m, nullptr) != nullptr;
  EXPECT_EQ(attached, size_t(371 - before.at(136)));
  for (auto& m : many) bufHelperRelease(&m);
  EXPECT_EQ(inUse(), before);
}

TEST(BufHelper, TheKitAttachesABlockToEveryBufferAndGivesThemBack) {
  const auto before = inUse();
  xnet_reset();
  auto r = sim::run_board([&] {
    ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
    EXPECT_EQ(xnet_netbuf_free_count(XNET_NETBUF_SMALL), 255u);
    EXPECT_EQ(xnet_netbuf_free_count(XNET_NETBUF_MEDIUM), 255u);
    EXPECT_EQ(xnet_netbuf_free_count(XNET_NETBUF_LARGE), 110u);
    EXPECT_EQ(inUse().at(2088), before.at(2088) + 255);
    xnet_netbuf* buf = xnet_netbuf_get(1536);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->size, XNET_NETBUF_MEDIUM);
    EXPECT_EQ(bufHelperDataToNetbuf(buf->data), buf);
    // A foreign header in front of the data area is not ours.
    std::memset(buf->data - 8, 0, 4);
    EXPECT_EQ(bufHelperDataToNetbuf(buf->data), nullptr);
    xnet_netbuf_free(buf);
    EXPECT_EQ(xnet_netbuf_free_count(XNET_NETBUF_MEDIUM), 255u);
    EXPECT_EQ(xnet_netbuf_get(XNET_NETBUF_LARGE + 1), nullptr);
    EXPECT_EQ(xnet_shutdown(), 0);
    EXPECT_EQ(inUse(), before);
  });
  ASSERT_TRUE(r.returned) << r.detail;
}

}  // namespace
