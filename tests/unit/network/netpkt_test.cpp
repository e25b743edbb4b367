/*
 * Checks the packet type, the pool that lends packets out and the storage that parks them behind
 * plain handles. The frame tests parse headers of caller-owned bytes; the pool tests follow
 * packets out of a pool and back, through their deleter, alone, in chains and on a stale second
 * release. The parking tests hand a packet's ownership to a slot and fetch it back by handle.
 * Packets return to their pool when their pointer goes, so the tests keep them in vectors wherever
 * a pool has to run empty, and declare the pool before whatever holds its packets.
 */
#include "network/ll/netpkt/NetPkt.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_logger.h"
#include "network/common/util/UniquePtrStorage.h"
#include "network/ll/netpkt/NetPktStorage.h"

using namespace fieldbus::ll::netpkt;
using fieldbus::common::util::UniquePtrStorage;

namespace {

// An Ethernet II header (destination, source, type) or an 802.1Q one (tag 0x8100 and tag control
// before the inner type), followed by filler.
std::vector<uint8_t> frame(const std::vector<uint8_t>& afterSource, std::size_t total) {
  static const uint8_t addresses[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::vector<uint8_t> bytes(total, 0xAB);
  // total wins over the header: bytes beyond it are left out, which is how the cut-short and runt
  // frames are made.
  for (std::size_t i = 0; i < total; ++i) {
    if (i < 12) {
      bytes[i] = addresses[i];
    } else if (i - 12 < afterSource.size()) {
      bytes[i] = afterSource[i - 12];
    }
  }
  return bytes;
}

// Exact here because these tests use a pool from a single thread; count() is the fixed total and
// inUse() what is out at the moment.
std::size_t freeCount(NetPktStorage& pool) {
  return pool.count() - static_cast<std::size_t>(pool.inUse());
}

}  // namespace

// A plain header takes 12 address bytes and 2 type bytes, 14 in all; an 802.1Q one has 4 more, 18.
// The tagged frame of 17 bytes is therefore refused but keeps header length 14, while 13 bytes are
// too few for any header and leave 0.
TEST(NetPktFrame, ParsesEthernetAndVlanHeaders) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool parsed;
    uint16_t headerLength;
    uint16_t etherType;
    bool vlan;
    uint16_t tagControl;
  } const cases[] = {
      {"plain IPv4", frame({0x08, 0x00}, 60), true, 14, 0x0800, false, 0},
      {"header only", frame({0x86, 0xdd}, 14), true, 14, 0x86dd, false, 0},
      {"802.1Q", frame({0x81, 0x00, 0x20, 0x05, 0x08, 0x06}, 18), true, 18, 0x0806, true, 0x2005},
      {"802.1Q with payload", frame({0x81, 0x00, 0xe0, 0x64, 0x08, 0x00}, 64), true, 18, 0x0800, true, 0xe064},
      {"802.1ad outer tag is not 802.1Q", frame({0x88, 0xa8, 0x00, 0x01}, 60), true, 14, 0x88a8, false, 0},
      {"802.1Q cut short", frame({0x81, 0x00, 0x20, 0x05}, 17), false, 14, 0, false, 0},
      {"runt", frame({0x08}, 13), false, 0, 0, false, 0},
  };
  // A buffer size of 0 makes a pool without memory of its own, whose packets wrap the caller's
  // bytes. It holds a single packet, so the wrapped one of each pass has to be released before the
  // next pass can allocate.
  NetPktStorage pool(0, 1, "frames", nullptr, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = c.bytes;
    // A fresh packet for each row: fields not written by a refused frame keep earlier values,
    // which would spoil the zeros expected for such rows.
    NetPktWithoutMemory packet;
    EXPECT_EQ(packet.assignFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), 3, 7), c.parsed);
    EXPECT_EQ(packet.data(), bytes.data());
    EXPECT_EQ(packet.size(), bytes.size());
    EXPECT_EQ(packet.port(), 3);
    EXPECT_EQ(packet.tag(), 7);
    EXPECT_EQ(packet.headerLength(), c.headerLength);
    EXPECT_EQ(packet.etherType(), c.etherType);
    EXPECT_EQ(packet.hasVlan(), c.vlan);
    EXPECT_EQ(packet.vlanTagControl(), c.tagControl);
    EXPECT_EQ(packet.payload(), bytes.data() + c.headerLength);
    EXPECT_EQ(packet.payloadSize(), bytes.size() - c.headerLength);

    // A memoryless pool wraps the frame the same way, and hands it out even when it is too short.
    auto wrapped = pool.allocate(bytes.data(), static_cast<uint32_t>(bytes.size()), 1, NetPkt::kNoTag);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->capacity(), bytes.size());
    EXPECT_EQ(wrapped->headerLength(), c.headerLength);
    EXPECT_EQ(wrapped->etherType(), c.etherType);
  }
}

TEST(NetPktFrame, NullFrameAndLeftoverFields) {
  NetPktWithoutMemory packet;
  EXPECT_EQ(packet.fragmentFlags(), NetPkt::kWholeFrame);
  EXPECT_EQ(packet.tag(), NetPkt::kNoTag);
  EXPECT_EQ(packet.port(), 0);
  // The length of 100 would be enough for a header, so it is the null pointer that is refused, and
  // the header length stays 0.
  EXPECT_FALSE(packet.assignFrame(nullptr, 100, 0, 0));
  EXPECT_EQ(packet.headerLength(), 0);

  // The tag control survives a later untagged frame; the VLAN flag survives a cut-short one.
  auto tagged = frame({0x81, 0x00, 0x00, 0x2a, 0x08, 0x00}, 60);
  auto plain = frame({0x08, 0x00}, 60);
  auto shortTagged = frame({0x81, 0x00}, 16);
  // The order matters: the first frame sets flag and tag control 0x2a, the 16-byte one is refused
  // too early to clear the flag, and the plain one clears the flag but not the tag control. Read
  // vlanTagControl only when hasVlan is true.
  ASSERT_TRUE(packet.assignFrame(tagged.data(), 60, 0, 0));
  EXPECT_FALSE(packet.assignFrame(shortTagged.data(), 16, 0, 0));
  EXPECT_TRUE(packet.hasVlan());
  ASSERT_TRUE(packet.assignFrame(plain.data(), 60, 0, 0));
  EXPECT_FALSE(packet.hasVlan());
  EXPECT_EQ(packet.vlanTagControl(), 0x2a);
}

TEST(NetPktFrame, SetPacketSize) {
  // The buffer is larger than 65535 bytes so that the header limit can be reached apart from the
  // size limit.
  NetPktStorage pool(70000, 1, "big", nullptr, false);
  auto packet = pool.allocate(0, NetPkt::kNoTag);
  ASSERT_TRUE(packet);
  // The size may not exceed the capacity, and the header neither the size nor 65535. The row
  // 70000/65536 passes the first two rules and fails on the third; both 0/0 and a header as long
  // as the packet are accepted.
  struct Case {
    unsigned size, header;
    const char* error;  // null: accepted
  } const cases[] = {
      {47, 14, nullptr},
      {0, 0, nullptr},
      {14, 14, nullptr},
      {10, 14, "Invalid NetPkt header size."},
      {70000, 65535, nullptr},
      {70000, 65536, "Invalid NetPkt header size."},
      {70001, 14, "Invalid NetPkt size."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.header));
    // Sets a known state of 1/1 first, so that the checks after a refusal can show that neither
    // field was changed.
    packet->setPacketSize(1, 1);
    if (c.error == nullptr) {
      packet->setPacketSize(c.size, c.header);
      EXPECT_EQ(packet->size(), c.size);
      EXPECT_EQ(packet->headerLength(), c.header);
      EXPECT_EQ(packet->payloadSize(), c.size - c.header);
    } else {
      try {
        packet->setPacketSize(c.size, c.header);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_EQ(packet->size(), 1u);  // unchanged
      EXPECT_EQ(packet->headerLength(), 1);
    }
  }
}

// Cache-aligned pools round the buffer up to whole 32-byte lines: 2050 becomes 65 lines, 2080
// bytes, and 1 becomes 32. Other pools keep the size asked for, but their buffers start on a
// 32-byte border all the same.
TEST(NetPktPool, BuffersAreAlignedZeroedAndSized) {
  struct Case {
    unsigned bufferSize;
    bool cacheAligned;
    uint32_t capacity;
  } const cases[] = {{2050, true, 2080}, {2080, true, 2080}, {1, true, 32}, {2050, false, 2050}, {136, false, 136}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    NetPktStorage pool(c.bufferSize, 4, "sized", nullptr, c.cacheAligned);
    EXPECT_EQ(pool.bufferSize(), c.capacity);
    std::set<uint8_t*> starts;
    std::vector<NetPktPtr> held;
    for (int i = 0; i < 4; ++i) {
      auto p = pool.allocate(0, NetPkt::kNoTag);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->capacity(), c.capacity);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p->data()) % 32, 0u);
      // The usable start is an aligned address inside the owned block, at most 31 bytes in, so
      // data() is not the pointer to free; ownedMemory() is.
      EXPECT_GE(p->data(), p->ownedMemory());
      EXPECT_LT(p->data(), p->ownedMemory() + 32);
      EXPECT_TRUE(std::all_of(p->data(), p->data() + p->capacity(), [](uint8_t b) { return b == 0; }));
      starts.insert(p->data());
      // Keeping the packets forces the pool to hand out all four; released ones could come round
      // again and hide two packets sharing a buffer.
      held.push_back(std::move(p));
    }
    EXPECT_EQ(starts.size(), 4u);
  }
}

TEST(NetPktPool, AllocateUntilEmptyAndAfterRelease) {
  NetPktStorage pool(64, 3, "three", nullptr, false);
  std::vector<NetPktPtr> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.allocate(static_cast<uint8_t>(i), 9));
  for (const auto& p : held) ASSERT_TRUE(p);
  EXPECT_EQ(held[1]->port(), 1);
  EXPECT_EQ(held[1]->tag(), 9);
  // An empty pool answers with an empty pointer at once; it neither throws nor waits for a
  // release.
  EXPECT_FALSE(pool.allocate(0, 0));
  EXPECT_EQ(pool.maxInUse(), 3u);

  // A returned packet comes back whole, at its buffer start, with the next taker's port and tag.
  uint8_t* start = held[0]->data();
  // The frame lies outside the pool, so assignFrame points the packet away from its own buffer.
  // Release and reuse have to undo that, or the next taker would write into foreign memory.
  auto other = frame({0x08, 0x00}, 60);
  held[0]->assignFrame(other.data(), 60, 5, 5);
  held[0]->setFragmentFlags(NetPkt::kFragmentMiddle);
  held[0].reset();
  // The other two packets are still held, so this can only be the one just returned, and start
  // must match.
  auto again = pool.allocate(2, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), start);
  EXPECT_EQ(again->fragmentFlags(), NetPkt::kWholeFrame);
  EXPECT_EQ(again->port(), 2);
  EXPECT_EQ(again->tag(), 4);
  EXPECT_EQ(again->size(), 60u);  // the size is left for the next assignFrame or setPacketSize
}

// The two forms of allocate belong to different pools: one with memory takes no foreign frame, and
// one without memory needs a frame to wrap. A mismatch gives an empty pointer and uses up no
// packet, as the free count at the end shows.
TEST(NetPktPool, WrongKindOfAllocationIsEmpty) {
  NetPktStorage withMemory(64, 2, "mem", nullptr, false);
  NetPktStorage memoryless(0, 2, "nomem", nullptr, false);
  uint8_t bytes[60] = {};
  EXPECT_FALSE(withMemory.allocate(bytes, sizeof bytes, 0, 0));
  EXPECT_FALSE(memoryless.allocate(0, 0));
  EXPECT_TRUE(memoryless.withoutMemory());
  auto wrapped = memoryless.allocate(bytes, sizeof bytes, 0, 0);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->ownedMemory(), nullptr);
  EXPECT_EQ(freeCount(withMemory), 2u);
}

// Each link carries a deleter that knows its own pool, so a chain may cross pools: first, second,
// first. Releasing the head must release the whole chain, each packet to where it came from.
TEST(NetPktPool, ChainGoesBackToEveryPool) {
  NetPktStorage first(128, 2, "first", nullptr, false);
  NetPktStorage second(0, 3, "second", nullptr, false);
  uint8_t outside[32] = {};
  auto head = first.allocate(0, NetPkt::kNoTag);
  head->setFragmentFlags(NetPkt::kFragmentFirst);
  head->chained() = second.allocate(outside, 16, 0, NetPkt::kNoTag);
  head->chained()->setFragmentFlags(NetPkt::kFragmentMiddle);
  head->chained()->chained() = first.allocate(0, NetPkt::kNoTag);
  head->chained()->chained()->setFragmentFlags(NetPkt::kFragmentLast);
  EXPECT_EQ(freeCount(first), 0u);
  EXPECT_EQ(freeCount(second), 2u);

  head.reset();
  EXPECT_EQ(freeCount(first), 2u);
  EXPECT_EQ(freeCount(second), 3u);
  // Nothing of the old chain hangs on to the packets handed out next.
  for (auto* pool : {&first, &second}) {
    // Holding every packet makes the loop end when the pool is empty, and the count then shows
    // that none was lost or returned twice.
    std::vector<NetPktPtr> all;
    uint8_t bytes[16] = {};
    for (auto p = pool->withoutMemory() ? pool->allocate(bytes, 16, 0, 0) : pool->allocate(0, 0); p;
         p = pool->withoutMemory() ? pool->allocate(bytes, 16, 0, 0) : pool->allocate(0, 0)) {
      EXPECT_FALSE(p->chained());
      EXPECT_EQ(p->fragmentFlags(), NetPkt::kWholeFrame);
      all.push_back(std::move(p));
    }
    EXPECT_EQ(all.size(), pool->count());
  }
}

TEST(NetPktPool, SecondReleaseIsRefusedAndLogged) {
  CaptureLogger log;
  NetPktStorage pool(64, 2, "twice", log.logger(), false);
  auto p = pool.allocate(0, 0);
  NetPkt* raw = p.get();
  // The deleter is copied before the release, because together with the raw pointer it allows a
  // second release that the smart pointer itself would prevent.
  const NetPktDeleter deleter = p.get_deleter();
  p.reset();
  // The pool hands out the packet that has been free longest. With two packets, the untouched one
  // goes out first and the one just returned second, which the assertion on raw confirms.
  auto other = pool.allocate(0, 0);
  auto taker = pool.allocate(0, 0);  // the same packet, now someone else's
  ASSERT_EQ(taker.get(), raw);
  other.reset();
  taker.reset();
  // The packet is already back in the pool. Accepting it again would put it on the free list twice
  // and later give it to two owners, so the pool must refuse, count nothing and log one line with
  // its name.
  deleter(raw);  // a stale second release

  EXPECT_EQ(pool.inUse(), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("twice"), std::string::npos);
  // Each packet is still handed out once.
  auto a = pool.allocate(0, 0);
  auto b = pool.allocate(0, 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_FALSE(pool.allocate(0, 0));

  // Both packets stay in use: without a pool there is nowhere to return one to, and a and b still
  // release them normally at the end.
  NetPktDeleter()(a.get());  // a deleter without a pool leaves the packet alone
  EXPECT_EQ(pool.inUse(), 2);
}

TEST(ParkedPackets, PushAndPop) {
  NetPktStorage pool(64, 3, "park", nullptr, false);
  // Two slots for three packets, so that the full case can be reached. Declared after the pool,
  // the storage is destroyed first and can still return what is parked.
  UniquePtrStorage<NetPktPtr> parked(2);
  NetPktPtr none;
  // An empty pointer takes no slot and yields a null handle, the same answer as from a full
  // storage.
  EXPECT_EQ(parked.push(std::move(none)), nullptr);
  EXPECT_FALSE(parked.pop(nullptr));

  auto a = pool.allocate(0, 0);
  auto b = pool.allocate(0, 0);
  auto c = pool.allocate(0, 0);
  NetPkt* rawA = a.get();
  void* ha = parked.push(std::move(a));
  void* hb = parked.push(std::move(b));
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  EXPECT_FALSE(a);
  EXPECT_EQ(parked.push(std::move(c)), nullptr);  // full: c stays with its owner
  EXPECT_TRUE(c);

  // The pop moves ownership back to the caller and frees the slot, which is what lets c be parked
  // further down.
  auto back = parked.pop(ha);
  EXPECT_EQ(back.get(), rawA);
  // A handle popped twice, or one that is not a slot of this storage, gives nothing and frees nothing.
  int local = 0;
  EXPECT_FALSE(parked.pop(ha));
  EXPECT_FALSE(parked.pop(&local));
  // This address lies within the slots but not at the start of one, so a range check alone would
  // not catch it.
  EXPECT_FALSE(parked.pop(static_cast<char*>(hb) + 1));
  EXPECT_NE(parked.push(std::move(c)), nullptr);
  EXPECT_EQ(parked.push(std::move(back)), nullptr);  // two slots, two parked
}

TEST(ParkedPackets, DestroyedStorageReturnsParkedPackets) {
  NetPktStorage pool(64, 2, "park", nullptr, false);
  {
    UniquePtrStorage<NetPktPtr> parked(4);
    // The handles are dropped on purpose: with no pop to come, only the destructor of the storage
    // can bring the packets back.
    parked.push(pool.allocate(0, 0));
    parked.push(pool.allocate(0, 0));
    EXPECT_EQ(pool.inUse(), 2);
  }
  EXPECT_EQ(pool.inUse(), 0);
}

// The constructor checks the count: 65534 slots are still accepted, while 65535 throws before any
// packet can be parked.
TEST(ParkedPackets, SizeLimit) {
  EXPECT_NO_THROW(UniquePtrStorage<NetPktPtr>(65534));
  EXPECT_THROW(UniquePtrStorage<NetPktPtr>(65535), std::runtime_error);
}
