/*
 * Tests the journal partition, a ring of records tagged with a three-digit sequence number, whose
 * list, newest number and write position are kept in RAM. The helpers build whole images from JSON
 * text and single records as bytes. initBlocks loads the state, and insertBlock writes at the
 * write position and wraps at the partition end. The tests check the RAM state and the device
 * bytes, also for refused and failed inserts.
 */
#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "cal/storage/Crc32.h"
#include "cal/storage/JournalPartition.h"

using cal_test::MemStorage;

namespace {

// A journal of `size` bytes at address 8 of a device just large enough.
std::vector<uint8_t> journalImage(uint32_t size, const std::string& records) {
  return cal_test::image(R"({"capacity": )" + std::to_string(size + 8) + R"(, "partitions": [{"journal": [)" +
                         records + "]}]}");
}

std::string rec(int seq, uint32_t offset, const std::string& data = "") {
  return R"({"seq": )" + std::to_string(seq) + R"(, "offset": )" + std::to_string(offset) + R"(, "data": ")" + data +
         R"("})";
}

std::vector<uint8_t> makeRecord(int seq, const std::vector<uint8_t>& data) {
  char tag[5];
  // seq must lie within 0 to 999: the letter, three digits and the terminating zero fill tag, of
  // which the first four characters are stored.
  std::snprintf(tag, sizeof tag, "j%03d", seq);
  std::vector<uint8_t> r(tag, tag + 4);
  // The crc covers the data only, not the tag or the length.
  const uint32_t crc = cal::crc32(data.data(), data.size()), length = uint32_t(data.size());
  r.insert(r.end(), reinterpret_cast<const uint8_t*>(&crc), reinterpret_cast<const uint8_t*>(&crc) + 4);
  r.insert(r.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(Journal, LoadFindsNewestAndWritePosition) {
  struct Case {
    const char* name;
    std::string records;
    std::vector<uint32_t> offsets;
    uint16_t newestSeq;
    uint32_t writePos;
  };
  const std::string twenty(20, 'x');
  // The newest record is the last of a run of consecutive numbers, with 0 following 999: after
  // 998, 999, 0 the newest is 0 and the write position is its end, 24 + 12 = 36, although 500 is
  // stored there. A record at 990 with 12 + 20 bytes ends at 1022, which wraps to 22.
  const Case cases[] = {
      {"erased", "", {}, 0xFFFF, 0},
      {"one record", rec(7, 100, twenty), {100}, 7, 132},
      {"998 999 0 then an older 500", rec(998, 0) + "," + rec(999, 12) + "," + rec(0, 24) + "," + rec(500, 36),
       {0, 12, 24, 36}, 0, 36},
      {"bad crc is skipped", R"({"seq": 3, "offset": 0, "data": "ab", "crc": 1},)" + rec(4, 40, "cd"), {40}, 4, 54},
      {"record wrapping the end", rec(5, 990, twenty), {990}, 5, 22},
      {"odd start offset", rec(9, 101, "ab"), {}, 0xFFFF, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStorage s(journalImage(1000, c.records));
    cal::JournalPartition j(s, 2, 8, 1000);
    EXPECT_EQ(j.initBlocks(), c.offsets.size());
    std::vector<uint32_t> offsets;
    for (const auto& b : j.blocks()) offsets.push_back(b->offset());
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(j.newestSeq(), c.newestSeq);
    EXPECT_EQ(j.writePos(), c.writePos);
  }
}

TEST(Journal, InsertWrapsAroundTheEnd) {
  // A record ending at 990 puts the write position there.
  MemStorage s(journalImage(1000, rec(1, 950, std::string(28, 'a'))));
  cal::JournalPartition j(s, 2, 8, 1000);
  j.initBlocks();
  ASSERT_EQ(j.writePos(), 990u);
  // The record has 42 bytes: 10 fill the partition from 990 to its end, the other 32 go to its
  // start, so the next write position is 32.
  const auto r = makeRecord(2, std::vector<uint8_t>(30, 0x33));
  EXPECT_TRUE(j.insertBlock(0, r.data(), uint32_t(r.size())));
  EXPECT_EQ(j.writePos(), 32u);
  EXPECT_EQ(s.bytes(8 + 990, 10), std::vector<uint8_t>(r.begin(), r.begin() + 10));
  EXPECT_EQ(s.bytes(8, 32), std::vector<uint8_t>(r.begin() + 10, r.end()));
  EXPECT_EQ(j.newestSeq(), 2);
  // The device agrees with the RAM copy.
  cal::JournalPartition reloaded(s, 2, 8, 1000);
  EXPECT_EQ(reloaded.initBlocks(), 2u);
  EXPECT_EQ(reloaded.writePos(), 32u);
}

TEST(Journal, InsertOverAnExistingRecordShiftsByTwo) {
  // Record 1 is the newest (5 does not follow it); it ends where record 5 starts.
  MemStorage s(journalImage(1000, rec(1, 12, std::string(16, 'a')) + "," + rec(5, 40, "bb")));
  cal::JournalPartition j(s, 2, 8, 1000);
  j.initBlocks();
  ASSERT_EQ(j.writePos(), 40u);
  const auto r = makeRecord(2, {9, 9});
  EXPECT_TRUE(j.insertBlock(0, r.data(), uint32_t(r.size())));
  // Two zero bytes overwrite the start of the old tag at 40, and the new record begins at 42. The
  // shift is even, which matters because the scan does not find a record at an odd offset.
  EXPECT_EQ(s.bytes(8 + 40, 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(s.bytes(8 + 42, 4), cal_test::bytesOf("j002"));
  EXPECT_EQ(j.writePos(), 40u + 14 + 2);
  EXPECT_EQ(j.newestSeq(), 2);
}

TEST(Journal, InsertRefusesMalformedLengthsAndLoadsFirst) {
  MemStorage s(journalImage(1000, rec(3, 0, "ab")));
  cal::JournalPartition j(s, 2, 8, 1000);
  const auto r = makeRecord(4, {1, 2});
  // 11 is shorter than a header; 13 and 1000 contradict the header, whose 2 data bytes make 14. r
  // holds only those 14 bytes, so 1000 has to be refused before that much is read.
  for (uint32_t bad : {11u, 13u, 1000u}) EXPECT_FALSE(j.insertBlock(0, r.data(), bad));
  EXPECT_FALSE(j.loaded());
  // Never loaded: the insert loads first, so the old record stays and the new one follows it.
  EXPECT_TRUE(j.insertBlock(0, r.data(), uint32_t(r.size())));
  EXPECT_EQ(j.blocks().size(), 2u);
  EXPECT_EQ(j.blocks()[1]->offset(), 14u);
  EXPECT_EQ(j.newestSeq(), 4);
}

TEST(Journal, FailedWriteLeavesRamStateAlone) {
  MemStorage s(journalImage(1000, rec(3, 0, "ab")));
  cal::JournalPartition j(s, 2, 8, 1000);
  j.initBlocks();
  const auto r = makeRecord(4, {1, 2});
  s.failNextWrites = 1;
  EXPECT_FALSE(j.insertBlock(0, r.data(), uint32_t(r.size())));
  // List and write position may change only after a successful write; the old record still ends at
  // 14.
  EXPECT_EQ(j.writePos(), 14u);
  EXPECT_EQ(j.blocks().size(), 1u);
}

TEST(Journal, FullCycleOfSequenceNumbersStillHasANewest) {
  std::string records;
  for (int i = 0; i < 1000; ++i) records += std::string(i ? "," : "") + rec(i, 12u * i);
  MemStorage s(journalImage(12000 + 100, records));
  cal::JournalPartition j(s, 2, 8, 12100);
  // With all 1000 numbers present, each record has a follower, since 0 follows 999, so no gap
  // marks the newest. The load has to settle on 999, which ends at 1000 * 12.
  EXPECT_EQ(j.initBlocks(), 1000u);
  EXPECT_EQ(j.newestSeq(), 999);
  EXPECT_EQ(j.writePos(), 12000u);
}

TEST(Journal, FormatErasesAndReadsBack) {
  MemStorage s(journalImage(1000, rec(3, 0, "ab")));
  cal::JournalPartition j(s, 2, 8, 1000);
  EXPECT_TRUE(j.format());
  EXPECT_TRUE(j.blocks().empty());
  EXPECT_EQ(s.bytes(8, 1000), std::vector<uint8_t>(1000, 0xFF));
}

}  // namespace
