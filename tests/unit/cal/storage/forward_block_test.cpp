/*
 * Tests the forward side of a partition, where records of a 12-byte header (tag, crc, data length)
 * and their data lie one after another from offset 0. Images are built from JSON text into a
 * memory-backed storage, initBlocks scans them, and the tests compare block offsets, end offset
 * and free space. Further tests insert records into a scanned partition and read a block back with
 * its checks. The partitions start at address 8, behind the locator, so a device address is 8 plus
 * the offset.
 */
#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "cal/storage/Crc32.h"
#include "cal/storage/Partition.h"

using cal_test::MemStorage;
using cal_test::onePartition;

namespace {

std::string hex(size_t n, const char* byte = "ab") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += byte;
  return s;
}

std::vector<uint32_t> offsets(cal::IPartition& p) {
  std::vector<uint32_t> out;
  for (const auto& b : p.blocks()) out.push_back(b->offset());
  return out;
}

TEST(Crc32, MatchesIeee8023) {
  struct Case {
    std::vector<uint8_t> data;
    uint32_t crc;  // python zlib.crc32
  };
  // Holds each byte value from 0 to 255 once. The empty case must give 0 although data() of an
  // empty vector may be null.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  const Case cases[] = {{cal_test::bytesOf("123456789"), 0xCBF43926}, {{}, 0}, {all, 0x29058C73}};
  for (const auto& c : cases) EXPECT_EQ(cal::crc32(c.data.data(), c.data.size()), c.crc);
}

TEST(PartitionScan, FindsBlocksAndEndMarker) {
  struct Case {
    const char* name;
    std::string partition;
    std::vector<uint32_t> offsets;
    uint32_t endOffset;
  };
  // The next offset is offset + 12 + length: 2 data bytes put the second block at 14, and with no
  // data of its own it ends at 26. A length of 4294967290 plus 12 would wrap to 6 in 32 bits, yet
  // the end offset must be 1000.
  const Case cases[] = {
      {"erased", "{}", {}, 0},
      {"two blocks", R"({"blocks": [{"tag": "abcd", "hex": "0102"}, {"tag": "qrdm", "hex": ""}]})", {0, 14}, 26},
      {"all-ones tag with a crc is a block", R"({"blocks": [{"tag": 4294967295, "hex": "00", "crc": 5}]})", {0}, 13},
      {"tag 0 is stepped over", R"({"blocks": [{"tag": 0, "hex": "0000"}, {"tag": "qrdm", "hex": "11"}]})", {14}, 27},
      {"record ending at the partition end", R"({"blocks": [{"tag": "abcd", "hex": ")" + hex(988) + R"("}]})",
       {0}, 1000},
      // A record that passes the end stays listed (its verified read then fails on the length).
      {"record running past the end", R"({"blocks": [{"tag": "abcd", "hex": "00", "length": 989}]})", {0}, 1000},
      {"huge length", R"({"blocks": [{"tag": "abcd", "hex": "00", "length": 4294967290}]})", {0}, 1000},
      {"less than a header left", R"({"blocks": [{"tag": "abcd", "hex": ")" + hex(980) + R"("}]})", {0}, 992},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStorage s(onePartition(c.partition), "other");
    cal::Partition p(s, 0, 8, 1000);
    EXPECT_EQ(p.initBlocks(), c.offsets.size());
    EXPECT_EQ(offsets(p), c.offsets);
    EXPECT_EQ(p.endOffset(), c.endOffset);
    // Indexes count listed blocks only: behind a stepped-over tag 0 record, the block at offset 14
    // has index 0.
    for (size_t i = 0; i < p.blocks().size(); ++i) EXPECT_EQ(p.blocks()[i]->index(), i);
  }
}

TEST(PartitionScan, FreeSpaceCountsBothKindsOfBlocks) {
  MemStorage s(onePartition(R"({"blocks": [{"tag": "abcd", "hex": ")" + hex(20) +
                            R"("}], "reverse": [{"tag": "qrdm", "hex": ")" + hex(8) + R"("}]})"));
  cal::Partition p(s, 0, 8, 1000);
  p.initBlocks();
  EXPECT_EQ(p.endOffset(), 32u);
  ASSERT_EQ(p.reverseBlocks().size(), 1u);
  // 1000 less 32 forward and 20 reverse bytes leaves 948; another 24 are held back for the 12-byte
  // end markers of the two sides.
  EXPECT_EQ(p.freeSpace(), 924u);
}

TEST(PartitionScan, FullPartitionHasNoFreeSpace) {
  MemStorage s(onePartition(R"({"blocks": [{"tag": "abcd", "hex": "00", "length": 989}]})"));
  cal::Partition p(s, 0, 8, 1000);
  p.initBlocks();
  // The end offset is already 1000, so holding back room for the markers must stop at 0 and not
  // wrap round.
  EXPECT_EQ(p.freeSpace(), 0u);
}

// Blocks "aaaa", "bbbb", "cccc" of 4 data bytes at offsets 0, 16, 32; end marker at 48.
struct ThreeBlocks {
  ThreeBlocks()
      : s(onePartition(R"({"blocks": [{"tag": "aaaa", "hex": "01010101"}, {"tag": "bbbb", "hex": "02020202"},
                                       {"tag": "cccc", "hex": "03030303"}]})"),
          "other"),
        p(s, 0, 8, 1000) {
    p.initBlocks();
  }

  static std::vector<uint8_t> record(const char* tag, uint32_t dataBytes) {
    std::vector<uint8_t> r(12 + dataBytes, 0x5A);
    std::memcpy(r.data(), tag, 4);
    const uint32_t crc = 0xFFFFFFFF;
    std::memcpy(&r[4], &crc, 4);
    std::memcpy(&r[8], &dataBytes, 4);
    return r;
  }

  std::string tags() {
    std::string out;
    for (const auto& b : p.blocks()) {
      const uint32_t t = b->header().tag;
      out += std::string(reinterpret_cast<const char*>(&t), 4) + " ";
    }
    return out;
  }

  // Declared before p, which is constructed from it; members are initialised in declaration order.
  MemStorage s;
  cal::Partition p;
};

TEST(InsertBlock, AppendsReplacesOrRefuses) {
  struct Case {
    const char* name;
    uint32_t position;
    uint32_t dataBytes;
    bool result;
    std::string tags;
    uint32_t endOffset;
  };
  // A position equal to the count appends: 48 + 12 + 8 = 68. A smaller one drops the blocks from
  // there on, so position 1 ends at 16 + 20 = 36. Refused calls leave the list and the end offset
  // as they were.
  const Case cases[] = {
      {"append", 3, 8, true, "aaaa bbbb cccc nnnn ", 68},
      {"replace from position 1", 1, 8, true, "aaaa nnnn ", 36},
      {"replace from position 0", 0, 2, true, "nnnn ", 14},
      {"position past the count", 4, 8, false, "aaaa bbbb cccc ", 48},
      {"larger than the free space", 3, 1000, false, "aaaa bbbb cccc ", 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeBlocks fresh;
    const auto r = ThreeBlocks::record("nnnn", c.dataBytes);
    EXPECT_EQ(fresh.p.insertBlock(c.position, r.data(), uint32_t(r.size())), c.result);
    EXPECT_EQ(fresh.tags(), c.tags);
    EXPECT_EQ(fresh.p.endOffset(), c.endOffset);
  }
}

TEST(InsertBlock, FailedWriteLeavesEndMarkerAtThePlace) {
  ThreeBlocks f;
  const auto r = ThreeBlocks::record("nnnn", 8);
  // The insert fails but the cut at position 1 stays: bbbb and cccc are gone and the partition
  // ends at 16, where the new record would have started.
  f.s.failNextWrites = 1;
  EXPECT_FALSE(f.p.insertBlock(1, r.data(), uint32_t(r.size())));
  EXPECT_EQ(f.tags(), "aaaa ");
  EXPECT_EQ(f.p.endOffset(), 16u);
}

TEST(InsertBlock, RelocateKeepsLaterBlocks) {
  ThreeBlocks f;
  const auto r = ThreeBlocks::record("nnnn", 8);
  EXPECT_TRUE(f.p.insertBlockAndRelocateNextBlocks(1, r.data(), uint32_t(r.size())));
  EXPECT_EQ(f.tags(), "aaaa nnnn bbbb cccc ");
  EXPECT_EQ(offsets(f.p), (std::vector<uint32_t>{0, 16, 36, 52}));
  // Partition start 8, new offset 36 of bbbb, 12 bytes of header: this checks that the data itself
  // moved on the device.
  EXPECT_EQ(f.s.bytes(8 + 36 + 12, 4), (std::vector<uint8_t>{2, 2, 2, 2}));
}

TEST(ReadVerified, ChecksLengthAndCrc) {
  struct Case {
    const char* name;
    std::string block;
    uint32_t failFrom;
    bool ok;
    std::string console;
  };
  // In the last case reads fail from address 22. The header at 8 to 19 and two data bytes remain
  // readable, so the scan still lists the block and only the verified read finds the length short.
  const Case cases[] = {
      {"good crc", R"({"tag": "qrdm", "hex": "0102030405"})", UINT32_MAX, true, ""},
      {"crc not yet computed", R"({"tag": "qrdm", "hex": "0102030405", "crc": "unset"})", UINT32_MAX, true, ""},
      {"bad crc", R"({"tag": "qrdm", "hex": "0102030405", "crc": 1})", UINT32_MAX, false,
       "CAL: Eeprom header CRC32 missmatch\n"},
      {"short read", R"({"tag": "qrdm", "hex": "0102030405"})", 8 + 14, false, "CAL: Eeprom Length missmatch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStorage s(onePartition(R"({"blocks": [)" + c.block + "]}"), "other");
    cal::Partition p(s, 0, 8, 1000);
    p.initBlocks();
    ASSERT_EQ(p.blocks().size(), 1u);
    s.failFrom = c.failFrom;
    std::vector<uint8_t> buffer(cal::kVerifiedReadBufferSize);
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.blocks()[0]->readVerified(buffer.data()), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    }
  }
}

}  // namespace
