/*
 * Checks EEPROM storage, the identity read at startup and the raw I2C controller driver on a
 * simulated board. Each test builds an I2CBoard, runs the target code inside board.run() and
 * compares the result with the model's memory, its count of write cycles, the logged lines or the
 * simulated clock. Two tests check the models themselves, since the others rely on their page
 * wrap, write cycle and bus faults. Faults are set on the bus or the EEPROM once the target's bus
 * exists, and a foreign master is taken away again before the run ends.
 */
#include <gtest/gtest.h>

#include "support/i2c_board.h"
#include "support/storage_fixture.h"
#include "cal/storage/EepromStorage.h"
#include "cal/storage/EepromValues.h"
#include "sim/clock.h"
#include "xil_io.h"

using cal_test::pattern;
using i2c_test::I2CBoard;

namespace {

using Lines = std::vector<std::string>;

std::vector<uint8_t> demoImage() { return cal_test::image(cal_test::fileText(QUARN_EEPROM_DEMO)); }

// The range must lie inside v; nothing is checked here.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

TEST(EepromModel, PagesWrapAndTheWriteCycleRefusesTheAddress) {
  I2CBoard board;
  const auto r = board.run([&] {
    cal::I2CBus* bus = cal::CalCreateI2CBus();
    // One raw transfer across a page end: the model's counter wraps inside the page.
    std::vector<uint8_t> frame{0x00, 60};
    // The frame starts with the address, high byte first, then ten data bytes for address 60. With
    // 64-byte pages four of them land at 60 to 63 and the other six wrap to 0 to 5, which leaves
    // byte 64 erased.
    const auto data = pattern(10, 0xA0);
    frame.insert(frame.end(), data.begin(), data.end());
    EXPECT_TRUE(bus->write(0x50, frame.data(), unsigned(frame.size())));
    EXPECT_EQ(slice(board.eeprom.memory(), 60, 4), slice(data, 0, 4));
    EXPECT_EQ(slice(board.eeprom.memory(), 0, 6), slice(data, 4, 6));
    EXPECT_EQ(board.eeprom.memory()[64], 0xFF);
    // During the write cycle the device does not answer; afterwards it does.
    EXPECT_FALSE(bus->write(0x50, nullptr, 0));
    // 5 ms is longer than the 3.5 ms write cycle.
    threadSleep(5);
    EXPECT_TRUE(bus->write(0x50, nullptr, 0));
    // Current-address read after writing the address alone.
    const uint8_t where[2] = {0x00, 62};
    uint8_t got[4];
    // Sending the address without data sets the device's counter and starts no write cycle, so the
    // read can follow at once.
    EXPECT_TRUE(bus->write(0x50, where, 2));
    EXPECT_TRUE(bus->read(0x50, got, 4));
    // Reading from 62 runs on into the next page: two bytes of the pattern, then the erased bytes
    // 64 and 65. Reads do not wrap inside a page as writes do.
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), (std::vector<uint8_t>{0xA2, 0xA3, 0xFF, 0xFF}));
  });
  EXPECT_TRUE(r.returned) << r.detail;
  // The content is in the image file.
  sim::eeprom::Eeprom reloaded(board.eeprom_file);
  // A second model loads the file that the first one kept, so the two memories must match.
  EXPECT_EQ(reloaded.memory(), board.eeprom.memory());
}

TEST(EepromStorage, PageWritesPollForTheAcknowledge) {
  I2CBoard board;
  const auto r = board.run([&] {
    cal::CalCreateI2CBus();
    cal::EepromStorage storage(0x50, 0x4000, "ctrlEE");
    const auto data = pattern(10, 1);
    const uint64_t before = sim::now_ns();
    // 4 bytes at 60 and 6 at 64: two page writes, no wrap.
    EXPECT_EQ(storage.write(60, data.data(), 10), 10u);
    EXPECT_EQ(board.eeprom.writeCycles(), 2u);
    EXPECT_EQ(slice(board.eeprom.memory(), 60, 10), data);
    // Each page waits for its write cycle (3.5 ms) in 1 ms polls, and no more than six of them.
    const uint64_t spent = sim::now_ns() - before;
    // Two pages at 3.5 ms each take at least 7 ms. The upper limit of 12 ms would catch a driver
    // that sleeps for a long fixed time.
    EXPECT_GE(spent, 2 * 3500000u);
    EXPECT_LT(spent, 2 * 6000000u);
    // A whole-device write goes out in 256 pages.
    const auto all = pattern(0x4000, 7);
    // 0x4000 bytes in pages of 64 make 256 write cycles, added to the two from before.
    EXPECT_EQ(storage.write(0, all.data(), 0x4000), 0x4000u);
    EXPECT_EQ(board.eeprom.memory(), all);
    EXPECT_EQ(board.eeprom.writeCycles(), 2u + 256);
    // Reads clamp to the device.
    std::vector<uint8_t> got(100);
    EXPECT_EQ(storage.read(0x4000, got.data(), 1), 0u);
    // 100 bytes are asked for with 30 left before the end, so 30 are returned.
    EXPECT_EQ(storage.read(0x4000 - 30, got.data(), 100), 30u);
    EXPECT_EQ(slice(got, 0, 30), slice(all, 0x4000 - 30, 30));
    EXPECT_TRUE(board.lines.empty());
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(EepromStorage, WriteFaults) {
  // A failure on the first page, so written is 0 in each case. A nackByte of -1 refuses nothing.
  // The timeout is the one fault that logs a line.
  struct Case {
    const char* name;
    uint64_t writeCycleNs;
    int nackByte;
    uint32_t written;
    Lines lines;
  };
  const Case cases[] = {
      {"write cycle longer than the polling", 20000000, -1, 0, {"EepromInf::writeEepromData(): Page write timeout"}},
      {"data byte not acknowledged", 3500000, 5, 0, {}},
      {"address not acknowledged", 3500000, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    I2CBoard board;
    const auto r = board.run([&] {
      cal::CalCreateI2CBus();
      cal::EepromStorage storage(0x50, 0x4000, "ctrlEE");
      // Drops what the construction logged, so the comparison sees the write alone.
      board.lines.clear();
      board.eeprom.setWriteCycleNs(c.writeCycleNs);
      board.eeprom.nackWriteByte(c.nackByte);
      const auto data = pattern(100, 1);
      // 100 bytes need two pages, 0 to 63 and 64 to 99. Byte 64 still being erased shows that the
      // second page was not sent.
      EXPECT_EQ(storage.write(0, data.data(), 100), c.written);
      EXPECT_EQ(board.lines, c.lines);
      // The first failing page stops the write.
      EXPECT_LE(board.eeprom.writeCycles(), 1u);
      EXPECT_EQ(board.eeprom.memory()[64], 0xFF);
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
  // Used directly and without a bus, the lower layer throws, where a storage reports trouble as a
  // short count.
  cal::EepromInf noBus;
  const uint8_t byte = 0;
  try {
    noBus.writeEepromData(&byte, 1, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EepromInf::checkIicStatus(): I2C not ready");
  }
}

TEST(EepromStorage, FirstStorageOfABootFreesTheBus) {
  I2CBoard board;
  const auto r = board.run([&] {
    cal::CalCreateI2CBus();
    // The flag is global and lets recovery run once per boot. Clearing it makes the next storage
    // the first of a boot again.
    cal::i2cRecoveryDone = false;
    board.lines.clear();
    board.bus().holdSdaLow(2);
    { cal::EepromStorage first(0x50, 0x4000, "ctrlEE"); }
    EXPECT_EQ(board.lines, Lines{"I2C0: Recovery in 6 cycles"});
    EXPECT_TRUE(board.bus().idle());
    // The line is held low again, but recovery has already been done, so the second storage adds
    // no log line.
    board.bus().holdSdaLow(2);
    { cal::EepromStorage second(0x50, 0x4000, "ctrlEE"); }
    EXPECT_EQ(board.lines.size(), 1u);
    board.bus().holdSdaLow(0);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(EepromStorage, BusThatCannotBeFreedGivesShortCounts) {
  I2CBoard board;
  const auto r = board.run([&] {
    cal::CalCreateI2CBus();
    cal::EepromStorage storage(0x50, 0x4000, "ctrlEE");
    // The bus is taken after the storage was built, so its construction still succeeds and the
    // calls below meet the busy bus.
    board.bus().setForeignMaster(true);
    uint8_t got[4];
    EXPECT_EQ(storage.read(0, got, 4), 0u);
    EXPECT_EQ(storage.write(0, got, 4), 0u);
    // With a bus that cannot be read, the partition list is empty and no exception leaves the
    // call.
    EXPECT_TRUE(storage.initPartitions(false).empty());
    board.bus().setForeignMaster(false);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

// One EEPROM content with an optional fault, which is applied after the bus was created and before
// the identity is read. The console text must match exactly.
struct IdentityCase {
  const char* name;
  std::vector<uint8_t> image;
  std::function<void(I2CBoard&)> fault;
  bool valid;
  std::string console;
};

TEST(EepromIdentity, StartupReadsTheIdentityOrGoesOnWithDefaults) {
  const std::string invalid = "CAL: ERROR - Invalid eeprom content. Please update your eeprom content.\n";
  // Absent values alone do not make the content invalid: the second case logs three errors and
  // still returns true. A wrong checksum or length, erased memory or a bus that cannot be used
  // returns false.
  const IdentityCase cases[] = {
      {"demo board", demoImage(), {}, true,
       "CAL: HsBusDownLinkSpeed = 1000\nCAL: Mac0 = 00:0a:35:00:01:22\n"
       "CAL: Eeprom NodeUID = 5155524e0000000000000001\n"},
      {"no value blocks", cal_test::image(R"({"partitions": [{"size": 100}, {}]})"), {}, true,
       "CAL: ERROR - HsBusDownLinkSpeed not found on eeprom. Please update your eeprom.\n"
       "CAL: ERROR - Mac not found on eeprom. Please update your eeprom.\n"
       "CAL: ERROR - NodeUID not found on eeprom. Please update your eeprom.\n"},
      {"bad crc",
       cal_test::image(R"({"partitions": [{"size": 100, "blocks": [{"tag": "qrdm", "hex": "00", "crc": 1}]}, {}]})"),
       {}, false, "CAL: Eeprom header CRC32 missmatch\n" + invalid},
      {"erased", {}, {}, false, invalid},
      // A block whose length runs past its partition is listed, and its verified read fails.
      {"length past the partition",
       cal_test::image(R"({"partitions": [{"size": 100, "blocks": [{"tag": "qrdm", "hex": "00", "length": 2000}]}, {}]})"),
       {}, false, "CAL: Eeprom Length missmatch\n" + invalid},
      {"huge length",
       cal_test::image(R"({"partitions": [{"size": 100, "blocks": [{"tag": "qrdm", "hex": "00", "length": 16777200}]}, {}]})"),
       {}, false, "CAL: Eeprom Length missmatch\n" + invalid},
      {"bus held by another master", demoImage(),
       [](I2CBoard& b) { b.bus().setForeignMaster(true); }, false, invalid},
      {"no bus", demoImage(), [](I2CBoard&) { cal::CalSetI2CBus(nullptr); }, false, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    I2CBoard board;
    board.eeprom.setMemory(c.image);
    uint16_t speed = 7;
    char mac[18] = "unchanged";
    uint8_t uid[12] = {};
    // Starts as the opposite of the expected result, and speed and mac start with marker values,
    // so a call that sets nothing is noticed.
    bool valid = !c.valid;
    std::string console;
    const auto r = board.run([&] {
      cal::CalCreateI2CBus();
      if (c.fault) c.fault(board);
      // Captures around this one call, so output from the setup does not mix with the expected
      // text.
      testing::internal::CaptureStdout();
      valid = cal::CalReadEepromIdentity(speed, mac, uid);
      console = testing::internal::GetCapturedStdout();
      board.bus().setForeignMaster(false);
    });
    EXPECT_TRUE(r.returned) << r.detail;
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(console, c.console);
    // The storage used for reading must be gone from the global pointer afterwards, on success and
    // on failure.
    EXPECT_EQ(calEepromStorage, nullptr);
    // On failure the caller's speed and mac stay as they were, so defaults put there beforehand
    // remain in force.
    if (!c.valid) {
      EXPECT_EQ(speed, 7);
      EXPECT_STREQ(mac, "unchanged");
    }
  }
}

}  // namespace

namespace {

// Uses the platform's XIicPs driver directly, without the cal layer, to show that the simulated
// controller reports each bus outcome through the status bit that belongs to it.
TEST(I2CControllerModel, TransferOutcomesShowInTheInterruptStatus) {
  struct Case {
    const char* name;
    uint16_t address;
    std::function<void(sim::i2c::Bus&)> fault;
    s32 status;
    u32 interrupt;
  };
  const Case cases[] = {
      {"acknowledged", 0x50, {}, XST_SUCCESS, XIICPS_IXR_COMP_MASK},
      {"nobody at the address", 0x33, {}, XST_FAILURE, XIICPS_IXR_NACK_MASK},
      {"another master", 0x50, [](sim::i2c::Bus& b) { b.setForeignMaster(true); }, XST_FAILURE,
       XIICPS_IXR_ARB_LOST_MASK},
      {"SCL held low", 0x50, [](sim::i2c::Bus& b) { b.setSclStuckLow(true); }, XST_FAILURE, XIICPS_IXR_TO_MASK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    I2CBoard board;
    const auto r = board.run([&] {
      XIicPs iic{};
      ASSERT_EQ(XIicPs_CfgInitialize(&iic, XIicPs_LookupConfig(0), XPAR_XIICPS_0_BASEADDR), XST_SUCCESS);
      ASSERT_EQ(XIicPs_SelfTest(&iic), XST_SUCCESS);
      ASSERT_EQ(XIicPs_SetSClk(&iic, 100000), XST_SUCCESS);
      // The clock dividers cannot produce exactly 100000 Hz, so the driver reports the rate it
      // really set.
      EXPECT_EQ(XIicPs_GetSClk(&iic), 98484u);
      if (c.fault) c.fault(board.bus());
      const uint8_t where[2] = {0, 0};
      const uint64_t before = sim::now_ns();
      EXPECT_EQ(XIicPs_MasterSendPolled(&iic, where, 2, c.address), c.status);
      // Masked with the expected bit, so other bits that happen to be set do not matter.
      EXPECT_EQ(Xil_In32(XPAR_XIICPS_0_BASEADDR + XIICPS_ISR_OFFSET) & c.interrupt, c.interrupt);
      // Three bytes of nine clocks each at 98484 Hz.
      if (c.status == XST_SUCCESS) {
        // The address byte and two data bytes make 27 clocks, about 274 µs at 98484 Hz. The limit
        // counts 10 µs per clock, 270 µs in all. Failed transfers are left out because they can
        // end early.
        EXPECT_GE(sim::now_ns() - before, 3 * 9 * 10000u);
      }
      // Puts the bus back after the injected fault, before the run ends.
      board.bus().reset();
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
}

}  // namespace
