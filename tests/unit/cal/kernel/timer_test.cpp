/*
 * Checks the timers that cal::Timer::create makes by name: kernel timers, which run on whole
 * kernel ticks, and the watchdog timer, which runs from its own hardware counter and interrupt.
 * Handlers note the simulated time into variables that outlive the board run, so the spacing can
 * be checked once the run is over. A timer is created, given a mode and period while stopped, and
 * then started. Bad arguments surface at different points, some as exceptions from create, some as
 * false from a setter or from start().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/services_board.h"
#include "cal/kernel/Timer.h"
#include "os.h"
#include "sim/core.h"
#include "sim/harness.h"
#include "sim/intc.h"

namespace {

constexpr int64_t kMs = 1000000;

// Differences between neighbouring times, so n firings give n - 1 gaps and fewer than two give
// none.
std::vector<int64_t> gaps(const std::vector<uint64_t>& times) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < times.size(); ++i) out.push_back(int64_t(times[i] - times[i - 1]));
  return out;
}

TEST(TimerCreate, RefusesUnknownNamesAndEmptyHandlers) {
  const cal::Timer::Handler handler = [](cal::ITimer*) {};
  // "osTimer4" is one past the highest kernel timer used here, and "watchdogtimer" shows that
  // upper and lower case matter.
  struct Case {
    std::string name;
    bool withHandler;
    const char* message;
  } cases[] = {
      {"osTimer4", true, "unknown timer type"},
      {"", true, "unknown timer type"},
      {"watchdogtimer", true, "unknown timer type"},
      {"watchdogTimer", false, "handler null"},
      {"osTimer0", false, "handler null"},
  };
  for (const Case& c : cases) {
    try {
      cal::Timer::create(c.name, c.withHandler ? handler : cal::Timer::Handler());
      // Reached only if create returned, which would otherwise let a missing exception pass
      // unnoticed.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(TimerCreate, AKernelThatRefusesTheTimerIsReported) {
  ServicesBoard board;
  sim::run_board([] {
    // The kernel takes no calls from the second core.
    sim::run_on_core(1, [] {
      try {
        cal::Timer::create("osTimer1", [](cal::ITimer*) {});
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot create timer");
      }
    });
  });
}

TEST(OsTimer, PeriodicTimersRunEveryWholeKernelTimerTick) {
  ServicesBoard board;
  // Periods are cut down to whole ticks of 10 ms but not below one tick: 25 ms becomes 20 ms and 5
  // ms becomes 10 ms.
  struct Case {
    int64_t periodNs;
    int64_t everyNs;
  } cases[] = {{25 * kMs, 20 * kMs}, {5 * kMs, 10 * kMs}, {10 * kMs, 10 * kMs}, {1000 * kMs, 1000 * kMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.periodNs);
    std::vector<uint64_t> fired;
    sim::run_board([&] {
      auto timer = cal::Timer::create("osTimer1", [&](cal::ITimer*) { fired.push_back(sim::now_ns()); });
      EXPECT_EQ(timer->getMode(), 0);
      // A new timer is periodic with a period of one second until it is told otherwise.
      EXPECT_EQ(timer->getPeriod(), 1000 * kMs);
      EXPECT_TRUE(timer->setPeriod(c.periodNs));
      EXPECT_FALSE(timer->isRunning());
      ASSERT_TRUE(timer->start());
      EXPECT_TRUE(timer->isRunning());
      EXPECT_GT(timer->remaining(), 0);
      // The bound is the rounded period, so a 25 ms timer has at most 20 ms left.
      EXPECT_LE(timer->remaining(), c.everyNs);
      // Five periods and 1 ms more, so the fifth firing is not lost on the boundary; for 20 ms
      // that is 101 ms.
      sleepMs(unsigned(c.everyNs * 5 / kMs + 1));
      EXPECT_TRUE(timer->stop());
      EXPECT_FALSE(timer->isRunning());
      const size_t count = fired.size();
      // Three further periods would reveal a timer that had not really stopped.
      sleepMs(unsigned(c.everyNs * 3 / kMs));
      EXPECT_EQ(fired.size(), count) << "fired after stop";
    });
    ASSERT_GE(fired.size(), 5u);
    for (int64_t gap : gaps(fired)) EXPECT_EQ(gap, c.everyNs);
  }
}

TEST(OsTimer, APeriodOfZeroIsRefusedByTheKernelAtStart) {
  ServicesBoard board;
  sim::run_board([] {
    auto timer = cal::Timer::create("osTimer0", [](cal::ITimer*) {});
    EXPECT_TRUE(timer->setPeriod(0));
    // Zero stays zero ticks and is not raised to one as 5 ms is; setPeriod accepts it and the
    // refusal comes from start().
    EXPECT_EQ(cal::TimerImplOs::ticksFor(0), 0u);
    EXPECT_FALSE(timer->start());
    EXPECT_FALSE(timer->isRunning());
  });
}

TEST(OsTimer, OneShotFiresOncePerStart) {
  ServicesBoard board;
  std::vector<uint64_t> fired, started;
  sim::run_board([&] {
    auto timer = cal::Timer::create("osTimer2", [&](cal::ITimer* t) {
      EXPECT_NE(t, nullptr);
      fired.push_back(sim::now_ns());
    });
    ASSERT_TRUE(timer->setMode(cal::TimerImplOs::kModeOneShot));
    ASSERT_TRUE(timer->setPeriod(50 * kMs));
    // The second round starts the same timer without setting it up again, so mode and period must
    // survive a firing.
    for (int i = 0; i < 2; ++i) {
      started.push_back(sim::now_ns());
      ASSERT_TRUE(timer->start());
      // Ten periods long, enough for a timer that wrongly repeated to fire more than once.
      sleepMs(500);
      EXPECT_EQ(fired.size(), started.size());
      EXPECT_FALSE(timer->isRunning());
    }
  });
  ASSERT_EQ(fired.size(), 2u);
  for (size_t i = 0; i < fired.size(); ++i) {
    // Five timer ticks; the first may be partly gone when the timer starts between two ticks.
    EXPECT_GT(int64_t(fired[i] - started[i]), 40 * kMs);
    EXPECT_LE(int64_t(fired[i] - started[i]), 50 * kMs);
  }
}

TEST(OsTimer, ModeChangesWaitForAStoppedTimer) {
  ServicesBoard board;
  int fired = 0;
  sim::run_board([&] {
    auto timer = cal::Timer::create("osTimer3", [&](cal::ITimer*) { ++fired; });
    timer->setPeriod(10 * kMs);
    ASSERT_TRUE(timer->start());
    // The refused change must leave both the mode and the running timer untouched.
    EXPECT_FALSE(timer->setMode(cal::TimerImplOs::kModeOneShot));
    EXPECT_EQ(timer->getMode(), 0);
    sleepMs(100);
    // 100 ms holds ten periods; one is allowed for a start between two ticks.
    EXPECT_GE(fired, 9) << "the periodic timer kept running";
    EXPECT_TRUE(timer->isRunning());
    timer->stop();
    EXPECT_TRUE(timer->setMode(cal::TimerImplOs::kModeOneShot));
    EXPECT_EQ(timer->getMode(), cal::TimerImplOs::kModeOneShot);
  });
}

// The exception must be caught before it reaches the kernel's timer task; repeated firings show
// that the task and the timer both survived.
TEST(OsTimer, AThrowingHandlerDoesNotStopTheTimerTask) {
  ServicesBoard board;
  int fired = 0;
  sim::run_board([&] {
    auto timer = cal::Timer::create("osTimer0", [&](cal::ITimer*) {
      ++fired;
      throw std::runtime_error("handler fault");
    });
    timer->setPeriod(10 * kMs);
    timer->start();
    // Room for five firings, of which four are required because the first tick may be partly gone.
    sleepMs(55);
  });
  EXPECT_GE(fired, 4);
}

TEST(WatchdogTimer, InterruptsEveryPeriodOnInterrupt30) {
  ServicesBoard board;
  std::vector<uint64_t> fired;
  uint64_t startedNs = 0;
  sim::run_board([&] {
    auto timer = cal::Timer::create("watchdogTimer", [&](cal::ITimer*) { fired.push_back(sim::now_ns()); });
    // Creating the timer already enables the interrupt; start() merely sets the counter going.
    EXPECT_TRUE(sim::intc::is_enabled(30));
    EXPECT_FALSE(timer->isRunning());
    ASSERT_TRUE(timer->setPeriod(1 * kMs));
    startedNs = sim::now_ns();
    ASSERT_TRUE(timer->start());
    // The counter takes the load value plus one counts to run out, so 1 ms at 325 MHz is 325000
    // counts and a load of 324999. The cast relies on this name giving a TimerImplWatchdog.
    EXPECT_EQ(static_cast<cal::TimerImplWatchdog*>(timer.get())->loadValue(), 324999u);
    EXPECT_TRUE(timer->isRunning());
    EXPECT_FALSE(timer->start()) << "already running";
    const int64_t left = timer->remaining();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1 * kMs);
    sleepMs(20);
    EXPECT_TRUE(timer->stop());
    EXPECT_FALSE(timer->isRunning());
    const size_t count = fired.size();
    sleepMs(10);
    EXPECT_EQ(fired.size(), count);
    // Destroyed while the board still runs, so that the interrupt can be seen to go off with the
    // timer.
    timer.reset();
    EXPECT_FALSE(sim::intc::is_enabled(30));
  });
  ASSERT_GE(fired.size(), 18u);
  // The first firing also includes the time start() takes, hence the wider tolerance than for the
  // gaps below.
  EXPECT_NEAR(double(fired[0] - startedNs), double(kMs), 5000.0);
  for (int64_t gap : gaps(fired)) EXPECT_NEAR(double(gap), double(kMs), 2000.0);
  EXPECT_EQ(board.timers.read(sim::a9timer::kWatchdogBlock + sim::a9timer::kIntStatus, 4), 0u)
      << "the interrupt routine clears the event";
}

// In mode 1 the interrupt routine leaves the ending to the handler, which must call ack(). Without
// it the first interrupt stays open and blocks those after it, so one firing is expected instead
// of at least nine in 10 ms.
TEST(WatchdogTimer, InModeOneTheHandlerEndsEachInterrupt) {
  ServicesBoard board;
  for (bool acks : {false, true}) {
    SCOPED_TRACE(acks);
    int fired = 0;
    sim::run_board([&] {
      auto timer = cal::Timer::create("watchdogTimer", [&](cal::ITimer* t) {
        ++fired;
        if (acks) t->ack();
      });
      ASSERT_TRUE(timer->setMode(1));
      EXPECT_EQ(timer->getMode(), 1);
      timer->setPeriod(1 * kMs);
      timer->start();
      sleepMs(10);
    });
    if (acks) {
      EXPECT_GE(fired, 9);
    } else {
      EXPECT_EQ(fired, 1) << "an interrupt that is never ended is not delivered again";
    }
  }
}

TEST(WatchdogTimer, RefusesBadPeriodsAndModes) {
  ServicesBoard board;
  sim::run_board([] {
    auto timer = cal::Timer::create("watchdogTimer", [](cal::ITimer*) {});
    // At 325 MHz a 32-bit counter lasts about 13.2 s: 13 s is 4225000000 counts and fits below
    // 4294967296, while 14 s is 4550000000 and does not. INT64_MAX also catches a conversion that
    // overflows before the range check.
    struct Case {
      int64_t periodNs;
      bool accepted;
    } periods[] = {{0, false}, {-1, false}, {13 * 1000 * kMs, true}, {14 * 1000 * kMs, false}, {INT64_MAX, false}};
    for (const Case& c : periods) {
      EXPECT_EQ(timer->setPeriod(c.periodNs), c.accepted) << c.periodNs;
    }
    // Periods refused after the 13 s one must not replace it.
    EXPECT_EQ(timer->getPeriod(), 13 * 1000 * kMs);
    EXPECT_FALSE(timer->setMode(2));
    EXPECT_FALSE(timer->setMode(-1));
    EXPECT_EQ(timer->getMode(), 0);
  });
}

}  // namespace
