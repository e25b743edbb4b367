/*
 * Tests the blocks that grow down from the top of a partition. Each has its 12-byte header
 * directly below its top and its data below that; the next block's top is where this data begins,
 * and 12 bytes of 0xFF end the chain. The tests append, scan, change and erase such blocks and
 * compare the device bytes with images built from a layout text. They also cover read failures
 * during the scan, and the storages and tags that are refused.
 */
#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "cal/storage/Partition.h"

using cal_test::MemStorage;
using cal_test::onePartition;
using cal_test::pattern;

namespace {

std::string hexOf(const std::vector<uint8_t>& v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // The high digit comes first: the inner assignment returns s, and the low digit is appended to
  // that.
  for (uint8_t b : v) (s += d[b >> 4]) += d[b & 15];
  return s;
}

std::string reverseLayout(const std::vector<std::vector<uint8_t>>& blocks) {
  std::string s = R"({"reverse": [)";
  for (size_t i = 0; i < blocks.size(); ++i)
    s += std::string(i ? "," : "") + R"({"tag": "qrdm", "hex": ")" + hexOf(blocks[i]) + R"("})";
  return s + "]}";
}

TEST(ReverseBlocks, AppendedBlocksMatchTheLayout) {
  MemStorage s(onePartition("{}"));
  cal::Partition p(s, 0, 8, 1000);
  p.initBlocks();
  const auto a = pattern(100, 1), b = pattern(50, 101);
  p.appendReverseBlock("qrdm", a);
  p.appendReverseBlock("qrdm", b);
  auto& list = p.reverseBlocks();
  ASSERT_EQ(list.size(), 2u);
  // The first header takes 988 to 999 and its 100 data bytes 888 to 987. So the second block has
  // its top at 888, its data at 826 to 875 and the end marker at 814 to 825.
  EXPECT_EQ(list[0]->top(), 1000u);
  EXPECT_EQ(list[1]->top(), 888u);
  EXPECT_EQ(s.bytes(8 + 826, 50), b);
  EXPECT_EQ(s.bytes(8 + 814, 12), std::vector<uint8_t>(12, 0xFF));
  EXPECT_EQ(list[1]->header().crc, 0xFFFFFFFFu);
  // Appending leaves the crc at all ones; the bytes equal the finished image only after updateCrc
  // has run on both blocks.
  for (auto& r : list) EXPECT_EQ(r->updateCrc(), 12u);
  EXPECT_EQ(s.mem, onePartition(reverseLayout({a, b})));
}

TEST(ReverseBlocks, EmptyBlockIsHeaderAndTerminator) {
  MemStorage s(onePartition("{}"));
  cal::Partition p(s, 0, 8, 1000);
  p.initBlocks();
  p.appendReverseBlock("qrdm", {});
  EXPECT_EQ(s.bytes(8 + 988, 12), (std::vector<uint8_t>{'q', 'r', 'd', 'm', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(s.bytes(8 + 976, 12), std::vector<uint8_t>(12, 0xFF));
  // Without data crc() gives all ones, whereas crc32 over no bytes is 0.
  EXPECT_EQ(p.reverseBlocks()[0]->crc(), 0xFFFFFFFFu);
}

TEST(ReverseBlocks, ScanFindsStoredBlocks) {
  const auto a = pattern(7, 1), b = pattern(3, 50);
  MemStorage s(onePartition(reverseLayout({a, b})));
  cal::Partition p(s, 0, 8, 1000);
  p.initBlocks();
  auto& list = p.reverseBlocks();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->data(), a);
  EXPECT_EQ(list[1]->data(), b);
  EXPECT_EQ(list[1]->top(), 1000u - 12 - 7);
  EXPECT_EQ(list[1]->tag(), "qrdm");
  EXPECT_EQ(list[1]->index(), 1u);
  EXPECT_EQ(list[1]->crc(), list[1]->header().crc);
}

TEST(ReverseBlocks, ScanStopsAtDamage) {
  struct Case {
    const char* name;
    std::string partition;
    size_t blocks;
  };
  // Blocks found before the damage stay listed. 4294967295 + 12 would wrap to 11 in 32 bits and
  // seem to fit, so the huge size must not be judged by such a sum.
  const Case cases[] = {
      {"erased top", "{}", 0},
      {"other tag ends the scan", R"({"reverse": [{"tag": "qrdm", "hex": "01"}, {"tag": "abcd", "hex": "02"}]})", 1},
      {"size reaching below the partition",
       R"({"reverse": [{"tag": "qrdm", "hex": "01"}, {"tag": "qrdm", "hex": "02", "length": 100000}]})", 1},
      {"huge size at the top", R"({"reverse": [{"tag": "qrdm", "hex": "01", "length": 4294967295}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStorage s(onePartition(c.partition));
    cal::Partition p(s, 0, 8, 1000);
    p.initBlocks();
    EXPECT_EQ(p.reverseBlocks().size(), c.blocks);
  }
}

TEST(ReverseBlocks, ScanReadFailuresThrowWithTheBytesRead) {
  struct Case {
    const char* name;
    std::string partition;
    uint32_t failFrom, failTo;
    std::string what;
  };
  // The first header lies at 988, so failing from 990 leaves 2 readable bytes. In the second case
  // the block takes 12 + 8 bytes down to 980, and the next header starts at 968. The failure
  // covers just that address, so the header of block 0 can still be read.
  const Case cases[] = {
      {"first header", R"({"raw": [{"offset": 988, "hex": "0aff"}]})", 8 + 990, UINT32_MAX,
       "1st Read failed!, read 2 bytes, expected 12 bytes. dbgdata: 0AFF"},
      {"header below block 0", R"({"reverse": [{"tag": "qrdm", "hex": "0102030405060708"}]})", 8 + 968, 8 + 969,
       "2nd Read failed!, read 0 bytes, expected 12 bytes. Loop index is 0 dbgdata: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStorage s(onePartition(c.partition));
    s.failFrom = c.failFrom;
    s.failTo = c.failTo;
    cal::Partition p(s, 0, 8, 1000);
    try {
      p.initBlocks();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST(ReverseBlocks, RefusedOutsideTheControlEepromAndForOtherTags) {
  MemStorage other(onePartition("{}"), "other");
  cal::Partition p(other, 0, 8, 1000);
  // Scanning such a storage does not throw; the refusal comes when its reverse blocks are asked
  // for.
  EXPECT_EQ(p.initBlocks(), 0u);
  try {
    p.reverseBlocks();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Operation not supported for other EEPROM");
  }
  EXPECT_THROW(p.eraseReverseBlocks(), std::runtime_error);

  MemStorage ctrl(onePartition("{}"));
  cal::Partition q(ctrl, 0, 8, 1000);
  q.initBlocks();
  for (const char* tag : {"abcd", "qrd", ""}) EXPECT_THROW(q.appendReverseBlock(tag, {1}), std::invalid_argument);
  EXPECT_THROW(q.appendReverseBlock("qrdm", std::vector<uint8_t>(990)), cal::OutOfFreeSpace);
  EXPECT_TRUE(q.reverseBlocks().empty());
}

// Block A (top-most) and B below it; A changes, B must follow and stay intact.
class ReverseBlockChange : public ::testing::Test {
 protected:
  ReverseBlockChange() : s(onePartition(reverseLayout({a, b}))), p(s, 0, 8, 1000) { p.initBlocks(); }

  void expectLayout(const std::vector<uint8_t>& newA) {
    auto& list = p.reverseBlocks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->data(), newA);
    EXPECT_EQ(list[1]->data(), b);
    EXPECT_EQ(list[1]->top(), 1000u - 12 - newA.size());
    // The stored bytes are those of a freshly written image, and a rescan agrees.
    EXPECT_EQ(s.mem, onePartition(reverseLayout({newA, b})));
    // Builds the list anew from the device, so the checks below no longer rest on the RAM state
    // left by the change.
    p.initBlocks();
    EXPECT_EQ(p.reverseBlocks()[0]->data(), newA);
    EXPECT_EQ(p.reverseBlocks()[1]->data(), b);
  }

  // Declared before s because the constructor builds the image for s from them.
  const std::vector<uint8_t> a = pattern(4, 1), b = pattern(3, 0xA0);
  MemStorage s;
  cal::Partition p;
};

TEST_F(ReverseBlockChange, AppendKeepsReadingOrder) {
  p.reverseBlocks()[0]->append({5, 6});
  expectLayout(pattern(6, 1));
}

TEST_F(ReverseBlockChange, UpdateGrowShrinkOrKeepSize) {
  // All steps run on one fixture, so each starts from the size before: 4 to 9, to 2, to 2 again,
  // to 1.
  for (const auto& next : {pattern(9, 0x40), pattern(2, 0x50), pattern(2, 0x60), std::vector<uint8_t>{7}}) {
    SCOPED_TRACE(next.size());
    EXPECT_TRUE(p.reverseBlocks()[0]->update(next));
    expectLayout(next);
  }
}

TEST_F(ReverseBlockChange, NoRoomRefusesGrowth) {
  const auto before = s.mem;
  EXPECT_FALSE(p.reverseBlocks()[0]->update(std::vector<uint8_t>(990)));
  EXPECT_THROW(p.reverseBlocks()[0]->append(std::vector<uint8_t>(990)), cal::OutOfFreeSpace);
  // A refused change must give up before it moves b or touches a header.
  EXPECT_EQ(s.mem, before);
}

TEST_F(ReverseBlockChange, WriteStaysInsideTheData) {
  auto& top = *p.reverseBlocks()[0];
  const uint8_t two[2] = {0xEE, 0xEF};
  // The offset counts down from the header: 4 is the lowest of the 4 data bytes, and writing goes
  // upward from there. 5 lies below the data, and 1 has room for one byte only, so a second would
  // hit the header.
  EXPECT_EQ(top.write(4, two, 2), 2u);  // the first two data bytes
  EXPECT_EQ(top.data(), (std::vector<uint8_t>{0xEE, 0xEF, 3, 4}));
  EXPECT_THROW(top.write(5, two, 2), cal::OutOfFreeSpace);
  EXPECT_THROW(top.write(1, two, 2), cal::OutOfFreeSpace);
}

TEST_F(ReverseBlockChange, EraseForgetsTheBlocks) {
  EXPECT_TRUE(p.eraseReverseBlocks());
  EXPECT_TRUE(p.reverseBlocks().empty());
  p.initBlocks();
  EXPECT_TRUE(p.reverseBlocks().empty());
}

}  // namespace
