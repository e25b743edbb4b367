// Product information from the control EEPROM's global partition and the built-in version manifest,
// and the about records built from it, read back with flatc from the schema.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "about.h"
#include "product_info.h"
#include "support/i2c_board.h"
#include "support/scratch_dir.h"
#include "support/storage_fixture.h"

namespace {

// Wraps the entries in the nesting the loader expects; an entry is value, code, groups and name,
// in that order.
std::string doc(const std::string& entries) { return R"([[["Manifest","Dynamic",[)" + entries + "]]]]"; }

// The item map the card loads from an EEPROM image.
std::map<unsigned long, InfoElem> load(const std::vector<uint8_t>& image) {
  // Each call has a board of its own, filled before the run starts, so no item carries over from
  // an earlier image.
  i2c_test::I2CBoard board;
  board.eeprom.setMemory(image);
  std::map<unsigned long, InfoElem> items;
  const auto r = board.run([&] {
    cal::CalCreateI2CBus();
    loadMetaData(items);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  return items;
}

// The document goes in as hex, '[' as 5b, so quotes and zero bytes need no escaping. extra lands
// inside the block's object and must therefore begin with a comma.
std::string text_block(const std::string& json, const std::string& extra = "") {
  std::string hex;
  char two[3];
  // Unsigned, because a negative char would be widened and print more than two digits.
  for (unsigned char c : json) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return R"({"tag": "pinf", "hex": ")" + hex + "\"" + extra + "}";
}

TEST(ProductInfo, BuiltInItemsAndWhatTheEepromAddsOrOverrides) {
  // Both partitions are empty here, so what loads is the built-in manifest alone.
  const auto builtin = load(cal_test::image(R"({"partitions": [{"size": 100}, {"size": 2000}]})"));
  ASSERT_EQ(builtin.size(), 6u);
  EXPECT_EQ(builtin.at(410100002).value, "5.28.6");
  EXPECT_EQ(builtin.at(410100002).groups, std::vector<uint8_t>{1});
  EXPECT_EQ(builtin.at(410100051).value, std::string(quarn::kSourceRevision));
  EXPECT_EQ(builtin.at(400080308).name, "Schema Version");

  // Block 0 wins over block 1 and both over the built-in manifest; codes take the boot loader's slot.
  const std::string block0 = doc(R"(["9.9.9",412300002,[1,258],"Firmware Version"],["zero",0,[],"Zero"],["x",42,[],"Short"])");
  const std::string block1 = doc(R"(["8.8.8",410100002,[],"Older"],["b1",410100007,[2],"From block 1"])");
  // The 20 zero bytes after block 0's document stand for unused space and must not spoil its
  // parsing.
  const auto items = load(cal_test::image(R"({"partitions": [{"size": 100}, {"size": 2000, "blocks": [)" +
                                          text_block(block0 + std::string(20, '\0')) + "," +
                                          text_block(block1, R"(, "crc": "unset")") + "]}]}"));
  // The first four digits of a code become 4101: 412300002 turns into 410100002 and replaces the
  // built-in version, 42 has no digits left and turns into 4101, and 0 stays 0. Block 1 names
  // 410100002 too, but comes too late.
  EXPECT_EQ(items.at(410100002).value, "9.9.9");
  EXPECT_EQ(items.at(410100002).groups, (std::vector<uint8_t>{1, 2}));  // 258 cut to its low 8 bits
  EXPECT_EQ(items.at(0).value, "zero");
  EXPECT_EQ(items.at(4101).value, "x");
  EXPECT_EQ(items.at(410100007).value, "b1");  // a block without CRC is taken as it is
  // Three codes are new: 0, 4101 and 410100007. 410100002 only replaced a built-in item.
  EXPECT_EQ(items.size(), 6u + 3u);

  // A damaged stored document contributes nothing; the built-in items stay.
  const auto damaged = load(cal_test::image(R"({"partitions": [{"size": 100}, {"size": 2000, "blocks": [)" +
                                            text_block(block0, R"(, "crc": 7)") + "]}]}"));
  // The stored CRC of 7 does not match the text, so the whole block is dropped.
  EXPECT_EQ(damaged.size(), 6u);
  EXPECT_EQ(damaged.at(410100002).value, "5.28.6");
}

// The record as flatc reads it with the schema (defaults shown).
std::string as_json(const std::vector<unsigned char>& record) {
  const std::string dir = test_support::scratch_dir("about");
  std::ofstream(dir + "/record.bin", std::ios::binary).write(reinterpret_cast<const char*>(record.data()), long(record.size()));
  const std::string cmd = std::string(QUARN_FLATC) + " --json --strict-json --defaults-json --raw-binary -o " + dir + " " +
                          QUARN_ABOUT_SCHEMA + " -- " + dir + "/record.bin";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir + "/record.json");
  std::string out((std::istreambuf_iterator<char>(in)), {}), compact;
  for (char c : out) {
    // Spaces inside values go too, which is why "Firmware Name" is compared as "FirmwareName"
    // below.
    if (c != ' ' && c != '\n') compact += c;
  }
  return compact;
}

TEST(AboutRecords, StandardDetailedAndAccessRecords) {
  std::map<unsigned long, InfoElem> items = {{410100002, {"Firmware Version", "5.28.6", {1}}},
                                             {410100001, {"Firmware Name", "QuarnSerial", {1}}},
                                             {410100020, {"Slot Assignment", "101", {}}}};
  std::vector<unsigned char> out;
  // The map is ordered by code, so the name comes before the version whatever the order above.
  // This filter leaves out 410100020.
  provideAboutImplementation(items, out, isStandardAboutItem);
  EXPECT_EQ(as_json(out),
            R"({"items":[{"name":"FirmwareName","access":4,"value":"QuarnSerial","code":410100001},)"
            R"({"name":"FirmwareVersion","access":4,"value":"5.28.6","code":410100002}],"count":2})");
  // The same vector is reused: each call replaces the earlier record and does not append to it.
  provideAboutImplementation(items, out, isAnyAboutItem);
  EXPECT_NE(as_json(out).find(R"("code":410100020}],"count":3})"), std::string::npos) << as_json(out);
  provideAboutImplementation({}, out, isAnyAboutItem);
  EXPECT_EQ(as_json(out), R"({"items":[],"count":0})");

  AboutDataProvider provider;
  provider.items = items;
  // Given out of order on purpose: the record lists id 1 first. As no item has that code, it
  // appears with an empty name and value and access 4, while the known item gets access 0.
  std::vector<unsigned long> ids = {410100002, 1};
  provider.provideAboutAccess(ids, out);
  // The call uses up the list of ids, so the second call below yields an empty record.
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(as_json(out), R"({"items":[{"name":"","access":4,"value":"","code":1},)"
                          R"({"name":"FirmwareVersion","access":0,"value":"5.28.6","code":410100002}],"count":2})");
  provider.provideAboutAccess(ids, out);
  EXPECT_EQ(as_json(out), R"({"items":[],"count":0})");
}

}  // namespace
