/*
 * Runs the I2C bus driver against a simulated board with an EEPROM at address 0x50, and lets the
 * bus get stuck through a slave holding SDA, a stuck SCL or a foreign master. Each test builds its
 * own board and calls the driver inside board.run, whose result tells whether the code came back
 * at all. Within it the bus is created first and then used for recovery, transfers, locking or the
 * wake pulse. The checks compare return values, exception texts, the logged lines and the clock
 * rate left behind.
 */
#include <gtest/gtest.h>

#include "support/i2c_board.h"
#include "cal/kernel/CalKernel.h"
#include "sim/clock.h"
#include "sim/core.h"

using i2c_test::I2CBoard;

namespace {

using Lines = std::vector<std::string>;

// Returns the exception text for comparison. Other exception types pass through, and the fixed
// text for no exception makes the comparison fail readably.
std::string invalidArgument(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no exception";
}

// Records the SDA low time of every address byte, acknowledges nothing.
struct WakeProbe : sim::i2c::Slave {
  bool start(bool) override { return false; }
  bool write(uint8_t) override { return false; }
  uint8_t read() override { return 0xFF; }
  void stop() override {}
  void sdaLowPulse(uint64_t ns, uint32_t hz) override {
    lowNs = ns;
    sclHz = hz;
  }
  uint64_t lowNs = 0;
  uint32_t sclHz = 0;
};

TEST(I2CBusTable, HandsOutOnlyAReadyBus0) {
  I2CBoard board;
  const auto r = board.run([&] {
    EXPECT_EQ(invalidArgument([] { cal::CalGetI2CBus(1); }), "Invalid I2CBus driver instance");
    EXPECT_EQ(invalidArgument([] { cal::CalGetI2CBus(0); }), "Uninitialized I2CBus driver instance");
    // Another master that never lets go: the bus cannot be made ready.
    board.bus().setForeignMaster(true);
    // A failed creation leaves the bus unavailable with the same message as before any creation,
    // and a later attempt can still succeed.
    cal::CalCreateI2CBus();
    EXPECT_EQ(invalidArgument([] { cal::CalGetI2CBus(0); }), "Uninitialized I2CBus driver instance");
    EXPECT_EQ(board.lines, (Lines{"I2C bus stuck, trying to recover", "I2C bus still stuck, unable to recover"}));
    board.bus().setForeignMaster(false);
    cal::I2CBus* made = cal::CalCreateI2CBus();
    EXPECT_EQ(cal::CalGetI2CBus(0), made);
    // 108333336 Hz / (22 x 13): the fastest rate not above 400 kHz.
    EXPECT_EQ(made->getClockRate(), 378787u);
    EXPECT_EQ(sim::i2c::controller0().sclHz(), 378787u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(I2CRecovery, ClocksAStuckSlaveFree) {
  struct Case {
    const char* name;
    // Clock pulses for which the slave keeps SDA low; 0 means that it is not stuck.
    unsigned heldPulses;
    bool sclStuck;
    bool result;
    Lines lines;
    uint64_t pulses;  // rising SCL edges, the one that hands the lines back included
  };
  // The logged cycles are twice the pulses plus 2 for an early release: 3 pulses give 8, 8 give
  // 18. Nine pulses are the limit, so a release on the ninth and no release at all both log 19,
  // and only the result tells them apart.
  const Case cases[] = {
      {"SDA already high", 0, false, true, {}, 0},
      {"released after the first pulse", 1, false, true, {"I2C0: Recovery in 4 cycles"}, 1},
      {"released after three pulses", 3, false, true, {"I2C0: Recovery in 8 cycles"}, 3},
      {"released after the eighth pulse", 8, false, true, {"I2C0: Recovery in 18 cycles"}, 8},
      {"released after the ninth pulse", 9, false, true, {"I2C0: Recovery in 19 cycles"}, 9},
      {"held through all pulses", 20, false, false, {"I2C0: Recovery in 19 cycles"}, 9},
      {"SCL stuck low", 1, true, false, {"I2C0: SCL is stuck low"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    I2CBoard board;
    const auto r = board.run([&] {
      cal::I2CBus* bus = cal::CalCreateI2CBus();
      // ASSERT leaves only this lambda, so the next case still runs on a new board.
      ASSERT_TRUE(bus->isReady());
      board.lines.clear();
      board.bus().holdSdaLow(c.heldPulses);
      board.bus().setSclStuckLow(c.sclStuck);
      const uint64_t pulsesBefore = board.bus().sclPulses();
      EXPECT_EQ(bus->i2cRecovery(), c.result);
      EXPECT_EQ(board.lines, c.lines);
      EXPECT_EQ(board.bus().sclPulses() - pulsesBefore, c.pulses);
      // The controller is out of reset, back on the lines at its rate, the control block locked.
      EXPECT_EQ(board.slcr.value(0x224), 0u);
      EXPECT_TRUE(board.slcr.locked());
      EXPECT_FALSE(board.bus().gpioOwnsLines());
      EXPECT_EQ(sim::i2c::controller0().sclHz(), 378787u);
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
}

TEST(I2CRecovery, TransfersRecoverOrThrow) {
  I2CBoard board;
  const auto r = board.run([&] {
    cal::I2CBus* bus = cal::CalCreateI2CBus();
    const uint8_t where[2] = {0, 0};
    board.lines.clear();
    board.bus().holdSdaLow(3);
    // The stuck bus is noticed before the transfer starts, and after a successful recovery the
    // write goes ahead and returns true.
    EXPECT_TRUE(bus->write(0x50, where, 2));
    EXPECT_EQ(board.lines, (Lines{"I2C bus stuck, trying to recover", "I2C0: Recovery in 8 cycles",
                                  "I2C bus was stuck before write transfer to address 0x50, recovery successful"}));

    board.lines.clear();
    board.bus().setForeignMaster(true);
    uint8_t byte = 0;
    // A bus that stays stuck throws, whereas a missing acknowledge only returns false.
    try {
      bus->read(0x50, &byte, 1);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "I2C bus stuck");
    }
    EXPECT_EQ(board.lines, (Lines{"I2C bus stuck, trying to recover", "I2C bus still stuck, unable to recover",
                                  "I2C bus was stuck before read transfer to address 0x50, recovery failed"}));
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(I2CTransfer, MovesBytesAndReportsNack) {
  I2CBoard board;
  std::vector<uint8_t> content(16384);
  // The step of 7 is odd, so the values repeat only after 256 bytes and a shifted or dropped byte
  // shows up.
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + 3);
  board.eeprom.setMemory(content);
  const auto r = board.run([&] {
    cal::I2CBus* bus = cal::CalCreateI2CBus();
    const uint8_t where[2] = {0x01, 0x00};
    // More bytes than the FIFO and than one transfer-size load.
    std::vector<uint8_t> got(600);
    // The two bytes set the EEPROM's address, high byte first, to 0x0100; the read then continues
    // from there.
    EXPECT_TRUE(bus->write(0x50, where, 2));
    EXPECT_TRUE(bus->read(0x50, got.data(), unsigned(got.size())));
    EXPECT_EQ(got, std::vector<uint8_t>(content.begin() + 0x100, content.begin() + 0x100 + 600));
    // A write longer than the FIFO.
    std::vector<uint8_t> frame{0x02, 0x00};
    for (int i = 0; i < 40; ++i) frame.push_back(uint8_t(0xC0 + i));
    EXPECT_TRUE(bus->write(0x50, frame.data(), unsigned(frame.size())));
    // The first two bytes of the frame are the address 0x0200, so the 40 data bytes end before
    // 0x228.
    EXPECT_EQ(std::vector<uint8_t>(board.eeprom.memory().begin() + 0x200, board.eeprom.memory().begin() + 0x228),
              std::vector<uint8_t>(frame.begin() + 2, frame.end()));
    EXPECT_FALSE(bus->write(0x51, where, 2));
    EXPECT_TRUE(board.lines.empty());
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(I2CBusLock, NestsForItsOwner) {
  I2CBoard board;
  const auto r = board.run([&] {
    cal::I2CBus* bus = cal::CalCreateI2CBus();
    bus->acquire();
    bus->acquire();
    // Called with the lock already held twice; neither call may block or give up the owner's hold.
    EXPECT_TRUE(bus->i2cRecovery());
    EXPECT_TRUE(bus->wakeCryptoChip(0x60));
    bus->release();
    bus->release();
    // The two acquires are already balanced, so a third release is an error.
    EXPECT_THROW(bus->release(), std::runtime_error);
    // The kernel serves the first core only.
    sim::run_on_core(1, [&] {
      try {
        bus->acquire();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "I2CBus: failed to lock mutex");
      }
    });
  });
  // A lock that did not nest would leave the only task blocked for ever.
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(WakeCryptoChip, SendsThePulseAt100kHzAndRestoresTheRate) {
  I2CBoard board;
  WakeProbe probe;
  board.bus().connect(0x60, probe);
  const auto r = board.run([&] {
    cal::I2CBus* bus = cal::CalCreateI2CBus();
    const uint64_t before = sim::now_ns();
    // The probe acknowledges nothing, so success here does not depend on an answer.
    EXPECT_TRUE(bus->wakeCryptoChip(0x60));
    EXPECT_LE(probe.sclHz, 100000u);
    EXPECT_GT(probe.sclHz, 90000u);
    // At 100 kHz this takes more than six bit times in a row; at the normal rate even eight bits
    // last only about 21 us.
    EXPECT_GT(probe.lowNs, 60000u);  // longer than the chip's wake-low time
    // The first tick of a sleep may be partly over, so three ticks guarantee only two whole ones.
    EXPECT_GE(sim::now_ns() - before, 2000000u);  // a 3-tick sleep
    EXPECT_EQ(sim::i2c::controller0().sclHz(), 378787u);
    EXPECT_EQ(bus->getClockRate(), 378787u);
  });
  // The probe is destroyed before the board, so the bus must let go of it first.
  board.bus().disconnect(0x60);
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace
