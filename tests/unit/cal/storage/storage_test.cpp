/*
 * Tests the storage level above the partitions: reading the locator, checking and extending sizes,
 * and creating, moving, adding or removing partitions. The locator takes 4 bytes plus 4 for each
 * start, so two partitions begin at 12 and three at 16. Tests that move data compare what a fresh
 * scan of the device bytes finds before and after, while the refusal tests compare exact log
 * lines. The devices have 16384 bytes.
 */
#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "cal/storage/JournalPartition.h"
#include "cal/storage/Partition.h"

using cal_test::LogCapture;
using cal_test::MemStorage;

namespace {

std::vector<uint32_t> sizesOf(cal::IStorage& s) {
  std::vector<uint32_t> out;
  for (const auto& p : s.partitions()) out.push_back(p->size());
  return out;
}

TEST(Locator, StartsBecomePartitions) {
  struct Case {
    const char* name;
    std::string image;
    std::vector<uint32_t> sizes;
    bool logged;
  };
  const std::string three = R"("partitions": [{}, {}, {}])";
  const auto with = [&](const char* locator) { return "{" + three + R"(, "locator": )" + locator + "}"; };
  // A size is the distance to the next start, or to 16384 for the last: 4000 - 16 = 3984, 9000 -
  // 4000 = 5000, 16384 - 9000 = 7384. One bad start discards the whole locator with a single log
  // line, while a foreign magic or a count of 0 logs nothing.
  const Case cases[] = {
      {"three partitions", with("[16, 4000, 9000]"), {3984, 5000, 7384}, false},
      {"second start below the first", with("[16, 10, 9000]"), {}, true},
      {"equal starts", with("[16, 16, 9000]"), {}, true},
      {"first start inside the locator", with("[8, 4000, 9000]"), {}, true},
      {"start beyond the capacity", with("[16, 4000, 16385]"), {}, true},
      {"start 0 after the first", with("[16, 0, 9000]"), {}, true},
      {"partition too small for a header", with("[16, 4000, 4008]"), {}, true},
      {"last partition ends at the capacity", with("[16, 4000, 16384]"), {}, true},
      {"no locator", "{}", {}, false},
      {"no partitions", R"({"patches": [{"address": 0, "hex": "504c0000"}]})", {}, false},
      {"foreign magic", R"({"partitions": [{}, {}], "patches": [{"address": 0, "hex": "504d"}]})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStorage s(cal_test::image(c.image));
    LogCapture log;
    s.initPartitions(false);
    EXPECT_EQ(sizesOf(s), c.sizes);
    EXPECT_EQ(log.lines, c.logged ? std::vector<std::string>{"initPartitions: PL start addresses exceed capacity or "
                                                             "overlap"}
                                  : std::vector<std::string>{});
  }
  MemStorage s(cal_test::image(with("[16, 4000, 9000]")));
  s.initPartitions(false);
  // The place in the locator decides the type: the third partition is a journal, the second an
  // ordinary one.
  EXPECT_NE(dynamic_cast<cal::JournalPartition*>(s.partitions()[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<cal::Partition*>(s.partitions()[1].get()), nullptr);
}

TEST(Locator, SizeRules) {
  MemStorage s(std::vector<uint8_t>(16384, 0xFF));
  std::vector<uint32_t> sizes{100, 5, 200};
  // Entry 1, or entry 0 if it is alone, is replaced by what the others and the locator leave:
  // 16384 - 16 - 100 - 200 = 16068, and 16384 - 8 = 16376.
  EXPECT_TRUE(s.extendSizes(sizes));
  EXPECT_EQ(sizes, (std::vector<uint32_t>{100, 16068, 200}));
  std::vector<uint32_t> one{50};
  EXPECT_TRUE(s.extendSizes(one));
  EXPECT_EQ(one, std::vector<uint32_t>{16376});
  std::vector<uint32_t> none, tooBig{16000, 1, 1000};
  EXPECT_FALSE(s.extendSizes(none));
  EXPECT_FALSE(s.extendSizes(tooBig));

  struct Case {
    uint32_t count;
    std::vector<uint32_t> sizes;
    bool check, fill;
  };
  // The two checks are independent: 12 + 11 + 16361 fills the device, but 11 is too small for a
  // header; 100 and 100 are valid but leave a gap. 12 + 0xFFFFFFFF + 16277 would wrap to 16288 in
  // 32 bits and seem to fit, so it must fail both.
  const Case cases[] = {
      {2, {100, 16272}, true, true},   {2, {11, 16361}, false, true}, {2, {100, 100}, true, false},
      {3, {100, 16068, 200}, true, true}, {3, {100, 16069, 200}, false, false}, {2, {100}, false, false},
      {0, {1}, true, false},           {2, {}, false, false},          {2, {0xFFFFFFFF, 16277}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.checkPartitionSizes(c.count, c.sizes), c.check) << c.count << " " << c.sizes.size();
    EXPECT_EQ(s.sizesFillStorage(c.count, c.sizes), c.fill) << c.count << " " << c.sizes.size();
  }
  EXPECT_EQ(s.sizesToStartAddresses({100, 16068, 200}), (std::vector<uint32_t>{16, 116, 16184}));
}

TEST(CreatePartitions, LaysOutEmptyPartitions) {
  MemStorage s(std::vector<uint8_t>(16384, 0));
  auto& list = s.createPartitions({100, 12, 200});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{100, 16068, 200}));
  const auto golden = cal_test::image(R"({"partitions": [{"size": 100}, {"size": 16068}, {"size": 200}]})");
  EXPECT_EQ(s.bytes(0, 16), std::vector<uint8_t>(golden.begin(), golden.begin() + 16));
  const std::vector<uint8_t> marker(12, 0xFF);
  // An ordinary partition has an end marker at its start for forward blocks and one in its last 12
  // bytes for reverse blocks: 16 and 116 - 12 = 104, then 116 and 16184 - 12 = 16172. The device
  // began as zeros, so these bytes must have been written.
  for (uint32_t at : {16u, 104u, 116u, 16172u}) EXPECT_EQ(s.bytes(at, 12), marker) << at;
  EXPECT_EQ(s.bytes(16184, 200), std::vector<uint8_t>(200, 0xFF));
  EXPECT_EQ(s.partitionSpace(), 16384u - 16);

  // 11 is refused although that entry would be extended, and 12 + 16370 + 12 exceeds 16384. One or
  // four partitions are refused as well, and no refusal writes to the device.
  for (const auto& bad : std::vector<std::vector<uint32_t>>{{100}, {100, 12, 200, 12}, {100, 11}, {16370, 12}}) {
    MemStorage t(std::vector<uint8_t>(16384, 0));
    EXPECT_TRUE(t.createPartitions(bad).empty());
    EXPECT_EQ(t.mem, std::vector<uint8_t>(16384, 0));
  }
}

// Local partition with two forward blocks and a reverse block, global partition with a document.
const char* const kTwoPartitions = R"({"partitions": [
  {"size": 1000, "blocks": [{"tag": "qrdm", "hex": "01020304"}, {"tag": "abcd", "hex": "0506"}],
   "reverse": [{"tag": "qrdm", "hex": "a1a2a3"}]},
  {"blocks": [{"tag": "pinf", "json": {"Metadata": []}}]}]})";

struct Content {
  std::vector<std::vector<uint8_t>> forward;
  std::vector<std::vector<uint8_t>> reverse;
  bool operator==(const Content& o) const { return forward == o.forward && reverse == o.reverse; }
};

// What a fresh scan of the device finds, partition by partition.
std::vector<Content> contentOf(const std::vector<uint8_t>& mem) {
  // A separate storage over the given bytes, so the partition list held by the tested one cannot
  // hide a difference.
  MemStorage s(mem);
  std::vector<Content> out;
  for (const auto& p : s.initPartitions(false)) {
    Content c;
    for (const auto& b : p->blocks()) {
      // Room for the header too: tag, crc and length are compared along with the data. Offsets are
      // left out, since a block may move.
      std::vector<uint8_t> r(b->header().length + 12);
      b->read(0, r.data(), uint32_t(r.size()));
      c.forward.push_back(r);
    }
    for (const auto& r : p->reverseBlocks()) {
      c.reverse.push_back(r->data());
      EXPECT_EQ(r->header().crc, r->crc());
    }
    out.push_back(c);
  }
  return out;
}

TEST(MovePartitions, ResizeKeepsEveryBlock) {
  // The second partition starts at 1012 and has to move up to 2012 or down to 312.
  for (uint32_t newSize : {2000u, 300u}) {
    SCOPED_TRACE(newSize);
    MemStorage s(cal_test::image(kTwoPartitions));
    const auto before = contentOf(s.mem);
    s.initPartitions(false);
    LogCapture log;
    EXPECT_TRUE(s.resizePartition(0, newSize));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{newSize, 16384 - 12 - newSize}));
    EXPECT_EQ(contentOf(s.mem), before);
  }
}

TEST(MovePartitions, ResizeRefusals) {
  struct Case {
    uint8_t index;
    uint32_t size;
    std::string line;
  };
  // Local blocks need 16 + 14 + 12 forward and 15 + 12 reverse bytes.
  const Case cases[] = {
      {5, 100, "resizePartition: partition does not exist"},
      {1, 100,
       "resizePartition: global partition cannot be directly resized, only indirectly by resizing some other "
       "partition"},
      {0, 1000, "resizePartition: resizing to current size"},
      {0, 16380, "resizePartition: size error (extendSizes() failed)"},
      {0, 11, "resizePartition: invalid size"},
      {0, 60,
       "resizePartition: new size of partition is too small to fit all existing blocks (new size = 60, required = "
       "69)"},
  };
  // 16380 fails because the 12-byte locator leaves only 16372 for both partitions. Each refusal
  // gives one log line and leaves the device bytes alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MemStorage s(cal_test::image(kTwoPartitions));
    const auto before = s.mem;
    s.initPartitions(false);
    LogCapture log;
    EXPECT_FALSE(s.resizePartition(c.index, c.size));
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(s.mem, before);
  }
}

TEST(MovePartitions, AddAndRemoveJournal) {
  MemStorage s(cal_test::image(kTwoPartitions));
  const auto before = contentOf(s.mem);
  s.initPartitions(false);
  EXPECT_TRUE(s.addPartition(2, 500));
  // A third start makes the locator 4 bytes longer, so the global partition gives up 504 bytes for
  // a journal of 500, and the local one moves from 12 to 16.
  EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{1000, 16384 - 12 - 1000 - 504, 500}));
  EXPECT_EQ(s.bytes(s.partitions()[2]->start(), 500), std::vector<uint8_t>(500, 0xFF));
  auto after = contentOf(s.mem);
  ASSERT_EQ(after.size(), 3u);
  after.pop_back();
  EXPECT_EQ(after, before);

  EXPECT_TRUE(s.removePartition(2));
  EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{1000, 16384 - 12 - 1000}));
  EXPECT_EQ(contentOf(s.mem), before);
}

TEST(MovePartitions, AddAndRemoveRefusals) {
  MemStorage s(cal_test::image(kTwoPartitions));
  s.initPartitions(false);
  LogCapture log;
  // A journal can be added only as index 2. The global partition has 15372 bytes, so 15400 cannot
  // be taken from it, and with two partitions there is no journal to remove.
  EXPECT_FALSE(s.addPartition(1, 100));
  EXPECT_FALSE(s.addPartition(2, 15400));
  EXPECT_FALSE(s.removePartition(2));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "addPartition: currently only supporting adding journal to local+global partitioned EEPROM",
                "addPartition: size of partition to add is too large",
                "removePartition: currently only supporting removing journal partition"}));
}

TEST(MovePartitions, LocatorWriteFailureKeepsPartitions) {
  MemStorage s(cal_test::image(kTwoPartitions));
  s.initPartitions(false);
  LogCapture log;
  // The locator write is the one that fails here, and the partition list must then keep its old
  // sizes.
  s.failNextWrites = 1;
  std::vector<uint32_t> sizes{2000, 1};
  EXPECT_FALSE(s.movePartitions(sizes, {0, 1}));
  EXPECT_EQ(log.lines, std::vector<std::string>{"movePartitions: writePartLocator() error"});
  EXPECT_EQ(sizesOf(s), (std::vector<uint32_t>{1000, 16384 - 12 - 1000}));
}

}  // namespace
