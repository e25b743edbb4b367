/*
 * Checks that the system watchdog picks the right prescaler and restart value for a time-out, and
 * that the simulated board restarts when nobody kicks it. A ServicesBoard supplies the watchdog
 * and control registers, while sim::run_board boots a task, advances simulated time and reports
 * how the boot ended. Tests therefore read settings inside the body and judge expiry by the boot
 * result afterwards. The board is built before the watchdog that drives it, and start() must come
 * before resume() can set anything running.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "support/services_board.h"
#include "cal/kernel/SystemWatchdog.h"
#include "os.h"
#include "sim/harness.h"

namespace {

using cal::cpudriver::SystemWatchdog;

constexpr uint64_t kMs = 1000000;

// One time-out and the settings it must give. For 30000000 us with prescaler 512 there are about
// 6347656 counts; divided by 4096 and rounded down that is 1549, and with the low 12 bits full the
// count expires after 30.0054 s. The largest time-out would pass 2^64 if multiplied directly by
// the clock rate.
struct Edge {
  uint64_t timeoutUs;
  uint32_t prescaler, selector, restartValue;
  uint64_t expiryNs;  // (restart value x 4096 + 4095) x prescaler at 108333336 Hz
};

// googletest finds this overload by argument lookup and uses it to print the parameter in failure
// messages.
void PrintTo(const Edge& e, std::ostream* os) { *os << e.timeoutUs << " us"; }

// Both sides of every band edge, the start-up time-out, and the saturation above the last band.
const Edge kEdges[] = {
    {1230000, 8, 0, 4066, 1230161028},          {1230001, 64, 1, 508, 1231672880},
    {9910000, 64, 1, 4095, 9911462156},         {9910001, 512, 2, 511, 9911458020},
    {79200000, 512, 2, 4091, 79214263945},      {79200001, 4096, 3, 511, 79291664165},
    {634333615, 4096, 3, 4095, 634333577985},   {634333616, 4096, 3, 4095, 634333577985},
    {30000000, 512, 2, 1549, 30005400073},      {5000000000000ull, 4096, 3, 4095, 634333577985},
};

// One boot per case: the board restarts at the end of each.
struct TimeOutBands : ::testing::TestWithParam<Edge> {};

TEST_P(TimeOutBands, ChoosesTheBandAndResetsTheBoardWhenTheCountRunsOut) {
  const Edge& e = GetParam();
  ServicesBoard board;
  SystemWatchdog watchdog;
  uint64_t startedNs = 0;
  const sim::BoardResult r = sim::run_board([&] {
    startedNs = sim::now_ns();
    watchdog.start(e.timeoutUs);
    EXPECT_EQ(watchdog.prescaler(), e.prescaler);
    EXPECT_EQ(watchdog.prescalerSelector(), e.selector);
    EXPECT_EQ(watchdog.restartValue(), e.restartValue);
    EXPECT_EQ(board.swdt.prescalerSelect(), e.selector);
    EXPECT_EQ(board.swdt.restartValue(), e.restartValue);
    // Nothing kicks the watchdog, so the body cannot return and the expiry alone ends the boot.
    for (;;) sleepMs(1000000);
  });
  EXPECT_EQ(r.end, sim::BootEnd::Restart);
  EXPECT_EQ(r.detail, "system watchdog expired (reset output on MIO 15)");
  // The start time is read before start() runs, so the millisecond of tolerance leaves room for
  // the set-up.
  EXPECT_NEAR(double(r.end_ns - startedNs), double(e.expiryNs), double(kMs));
}

INSTANTIATE_TEST_SUITE_P(SystemWatchdog, TimeOutBands, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<Edge>& info) {
                           // Test names must be unique and alphanumeric; no two rows share a
                           // time-out, so the number is enough.
                           return std::to_string(info.param.timeoutUs) + "us";
                         });

TEST(SystemWatchdog, StartRoutesClockAndResetThroughTheLockedControlBlock) {
  ServicesBoard board;
  // The control block ignores writes while locked, so the wrong clock source is planted between an
  // unlock and a lock.
  board.slcr.write(sim::slcr::kUnlock, sim::slcr::kUnlockKey, 4);
  board.slcr.write(sim::slcr::kWdtClkSel, 1, 4);  // external clock: the counter would never run
  board.slcr.write(sim::slcr::kLock, sim::slcr::kLockKey, 4);
  SystemWatchdog watchdog;
  // The body returns straight after start(), long before 30 s, so the registers can be examined
  // without a restart.
  sim::run_board([&] { watchdog.start(30000000); });
  EXPECT_EQ(board.slcr.value(sim::slcr::kWdtClkSel), 0u);
  EXPECT_EQ(board.slcr.mioPin(15), 0x660u);
  EXPECT_TRUE(board.slcr.locked());
  // Zero ignored writes shows that start() unlocked the block before changing it; the check above
  // shows that it locked it again.
  EXPECT_EQ(board.slcr.ignoredWrites(), 0u);
  EXPECT_EQ(board.swdt.rejectedWrites(), 0u);
}

TEST(SystemWatchdog, KicksKeepTheBoardAliveAndStopHoldsItForEver) {
  ServicesBoard board;
  SystemWatchdog watchdog;
  const sim::BoardResult r = sim::run_board([&] {
    watchdog.start(30000000);
    for (int i = 0; i < 10; ++i) {
      // 29 s stays just below the 30.0054 s expiry, so ten rounds survive only if each kick
      // reloads the full count.
      sleepMs(29000);
      watchdog.kick();
    }
    watchdog.stop();
    // An hour is far beyond the longest possible time-out of about 634 s, so a watchdog still
    // counting would have restarted the board.
    sleepMs(3600 * 1000);
    EXPECT_FALSE(board.swdt.running());
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_GT(r.end_ns, 3600 * 1000 * kMs);
}

TEST(SystemWatchdog, ResumeRunsAFullTimeOutAgain) {
  ServicesBoard board;
  SystemWatchdog watchdog;
  uint64_t resumedNs = 0;
  const sim::BoardResult r = sim::run_board([&] {
    watchdog.start(30000000);
    sleepMs(20000);
    watchdog.stop();
    sleepMs(100000);
    resumedNs = sim::now_ns();
    watchdog.resume();
    for (;;) sleepMs(1000000);
  });
  EXPECT_EQ(r.end, sim::BootEnd::Restart);
  // Had resume() carried on from the stopped count, the board would have restarted after about 10
  // s, since 20 s were already used.
  EXPECT_NEAR(double(r.end_ns - resumedNs), 30005400073.0, double(kMs));
}

TEST(SystemWatchdog, ResumeBeforeAnyStartLeavesItStopped) {
  ServicesBoard board;
  SystemWatchdog watchdog;
  const sim::BoardResult r = sim::run_board([&] {
    watchdog.resume();
    // Longer than the longest band, so a watchdog set running by mistake would show as a restart.
    sleepMs(1000000);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_FALSE(board.swdt.running());
}

TEST(SystemWatchdog, KickSystemWatchdogReachesOnlyTheCurrentOne) {
  ServicesBoard board;
  sim::run_board([&] {
    // With no current watchdog the kick must do nothing rather than follow a null pointer.
    cal::cpudriver::kickSystemWatchdog();
    EXPECT_EQ(board.swdt.restarts(), 0u);
    {
      SystemWatchdog watchdog;
      cal::cpudriver::setCurrentSystemWatchdog(&watchdog);
      watchdog.start(30000000);
      // Starting may itself reload the counter, so the kick is measured against the count after
      // start().
      const unsigned afterStart = board.swdt.restarts();
      cal::cpudriver::kickSystemWatchdog();
      EXPECT_EQ(board.swdt.restarts(), afterStart + 1);
    }
    // The destructor stopped the watchdog, silenced its outputs and left no dangling current one.
    EXPECT_EQ(cal::cpudriver::currentSystemWatchdog(), nullptr);
    EXPECT_FALSE(board.swdt.running());
    EXPECT_EQ(board.swdt.read(sim::swdt::kZmr, 4) & (sim::swdt::kZmrResetEnable | sim::swdt::kZmrIrqEnable), 0u);
  });
}

}  // namespace
