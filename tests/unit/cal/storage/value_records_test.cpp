/*
 * Runs CalEepromGetValueById against EEPROM images held in memory and compares the return value,
 * the bytes handed out and the exact console text. Three tests give check() the JSON for partition
 * 0's blocks and a table of lookups; it builds the image, points the global calEepromStorage at it
 * and runs the table in order. The last test calls the function directly, first with no storage
 * and then with a blank one.
 */
#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "cal/storage/EepromValues.h"

using cal_test::MemStorage;

namespace {

struct Lookup {
  uint32_t id;
  // Size of the caller's buffer, which may be shorter or longer than the stored value.
  uint32_t length;
  int found;
  std::vector<uint8_t> value;  // when found
  std::string console;
};

// Partition 0 holds the given blocks; partition 1 holds a value block that must never be used.
void check(const std::string& blocks, const std::vector<Lookup>& lookups) {
  MemStorage s(cal_test::image(R"({"partitions": [{"size": 2000, "blocks": [)" + blocks +
                               R"(]}, {"blocks": [{"tag": "qrdm", "values": [{"id": 99, "type": 1, "u": 1}]}]}]})"));
  s.initPartitions(false);
  calEepromStorage = &s;
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.id);
    // Filled with 0xEE so that a byte the lookup leaves unwritten differs from an expected zero.
    std::vector<uint8_t> out(l.length, 0xEE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CalEepromGetValueById(l.id, out.data(), l.length), l.found);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), l.console);
    if (l.found) {
      EXPECT_EQ(out, l.value);
    }
  }
  // The storage dies with this function, so the global must let go of it. The checks above are
  // EXPECT, not ASSERT, so a failed one still gets here.
  calEepromStorage = nullptr;
}

const std::string kNullMissing = "CAL ERROR: Null-terminator not found.\n";
const std::string kCrcBad = "CAL: Eeprom header CRC32 missmatch\n";

// Numbers come out little-endian: 287454020 is 0x11223344 and reads back as 44 33 22 11. The
// 17-character text needs 18 bytes with its NUL, so a buffer of 17 fails.
TEST(ValueRecords, StepsOverRecordsByTheirSize) {
  check(R"({"tag": "qrdm", "values": [
             {"id": 5, "type": 1, "u": 171},
             {"id": 7, "type": 4, "u": 287454020},
             {"id": 8, "type": 21, "hex": "0102030405"},
             {"id": 9, "type": 0, "hex": "00000000", "length": 4},
             {"id": 10, "type": 16, "text": "seventeen chars.."},
             {"id": 11, "type": 5, "u": 1},
             {"id": 12, "type": 3, "u": 1000}]})",
        {
            {5, 1, 1, {171}, ""},
            {7, 4, 1, {0x44, 0x33, 0x22, 0x11}, ""},
            {8, 5, 1, {1, 2, 3, 4, 5}, ""},
            {12, 2, 1, {0xE8, 0x03}, ""},
            {10, 18, 1, cal_test::bytesOf(std::string("seventeen chars..") + '\0'), ""},
            {10, 17, 0, {}, kNullMissing},
            {9, 4, 0, {}, "CAL ERROR: Data type not valid.\n"},
            {11, 4, 1, {1, 0, 0, 0}, ""},  // a prefix of a longer value
            {99, 1, 0, {}, ""},            // only partition 0 counts
            {1234, 4, 0, {}, ""},
        });
}

// A fault is reported but does not end the search. For id 3, the value 9 sits under another tag
// and 5 in a block with a bad CRC, so the 4 of the last block is returned.
TEST(ValueRecords, LaterBlocksAreSearchedAfterAFault) {
  check(R"({"tag": "qrdm", "values": [{"id": 1, "type": 16, "text": "long text"}, {"id": 2, "type": 30, "hex": ""}]},
           {"tag": "abcd", "values": [{"id": 3, "type": 1, "u": 9}]},
           {"tag": "qrdm", "values": [{"id": 3, "type": 1, "u": 5}], "crc": 7},
           {"tag": "qrdm", "values": [{"id": 1, "type": 16, "text": "ab"}, {"id": 2, "type": 1, "u": 6},
                                       {"id": 3, "type": 1, "u": 4}], "crc": "unset"})",
        {
            {1, 3, 1, cal_test::bytesOf(std::string("ab") + '\0'), kNullMissing + kCrcBad},
            {2, 1, 1, {6}, "CAL ERROR: Data type not valid.\n" + kCrcBad},
            {3, 1, 1, {4}, kCrcBad},
        });
}

TEST(ValueRecords, NeverHandsOutBytesBeyondTheRecord) {
  check(R"({"tag": "qrdm", "values": [{"id": 1, "type": 1, "u": 7}, {"id": 2, "type": 16, "text": "abc"},
                                       {"id": 4, "type": 21, "hex": "0102", "length": 200}]},
           {"tag": "qrdm", "hex": "0300000004000000aabb"},
           {"tag": "qrdm", "hex": "050000001000000061626364"})",
        {
            {1, 2, 1, {7, 0}, ""},                         // the pad byte is not the value
            {2, 18, 1, [] { auto v = cal_test::bytesOf("abc"); v.resize(18, 0); return v; }(), ""},
            {3, 4, 0, {}, ""},                             // value cut off by the end of the data
            {4, 2, 0, {}, ""},                             // length field past the data
            {5, 4, 0, {}, kNullMissing},                   // text without its NUL
        });
}

TEST(ValueRecords, NoStorageMeansNotFound) {
  calEepromStorage = nullptr;
  uint8_t out[4];
  EXPECT_EQ(CalEepromGetValueById(5, out, 4), 0);
  // Every byte is 0xFF, so here a storage object exists but holds no value.
  MemStorage empty(std::vector<uint8_t>(16384, 0xFF));
  empty.initPartitions(false);
  calEepromStorage = &empty;
  EXPECT_EQ(CalEepromGetValueById(5, out, 4), 0);
  calEepromStorage = nullptr;
}

}  // namespace
