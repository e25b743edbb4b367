/*
 * Checks the sleep, clock, mutex and I2C wrappers on a simulated board. Each test hands its body
 * to on_board, which runs it under the simulator and fails if the body does not return. Timing is
 * measured on the simulator's clock, and bus traffic is recorded by a fake platform bus instead of
 * reaching a chip. The I2C test also swaps the bus in the platform's table, so it ends by setting
 * the table back to null.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cal/i2c/I2CBus.h"
#include "cal/kernel/CalKernel.h"
#include "fixtures.h"
#include "kesh/osa_process.h"
#include "sim/clock.h"
#include "sim/harness.h"

using kesh_test::error_of;

namespace {

// A platform bus that records what reaches it.
struct FakeBus : cal::I2CBus {
  bool isReady() override { return ready; }
  unsigned getClockRate() override { return 100000; }
  bool write(unsigned short a, const void*, unsigned n) override {
    calls.push_back({'w', a, n});
    return true;
  }
  bool read(unsigned short a, void*, unsigned n) override {
    calls.push_back({'r', a, n});
    return true;
  }
  bool wakeCryptoChip(unsigned short a) override {
    calls.push_back({'k', a, 0});
    return true;
  }
  bool i2cRecovery() override { return true; }
  struct Call {
    char op;
    unsigned short address;
    unsigned len;
    bool operator==(const Call& o) const { return op == o.op && address == o.address && len == o.len; }
  };
  std::vector<Call> calls;
  bool ready = true;
};

void on_board(const std::function<void()>& body) {
  const auto r = sim::run_board(body);
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace

TEST(OsaSleep, MicrosecondsRoundDownToWholeMillisecondsOfAtLeastOne) {
  on_board([] {
    // The expected value is us / 1000 with a floor of 1: 1999 gives 1, 10500 gives 10, and 0 still
    // sleeps 1 ms.
    for (const auto& [us, ms] :
         std::vector<std::pair<unsigned, uint64_t>>{{0, 1}, {999, 1}, {1999, 1}, {2000, 2}, {10500, 10}}) {
      const uint64_t start = sim::now_ns();
      osa_sleep_us(us);
      const uint64_t slept = sim::now_ns() - start;
      EXPECT_GE(slept, ms * 1000000) << us;
      // The upper bound catches rounding up: 1999 us must end before 2 ms have passed.
      EXPECT_LT(slept, (ms + 1) * 1000000) << us;
    }
  });
}

TEST(OsaClock, KeepsRisingPastThe32BitWrapOfMilliseconds) {
  on_board([] {
    const uint64_t before = osa_clock_ms();
    // This is 16 ms short of 2^32, so the next 1000 ms carry the clock to at least 2^32 + 984. A
    // 32-bit counter would restart near zero and fail both checks.
    osa_sleep_ms(0xFFFFFFF0u);
    osa_sleep_ms(1000);
    const uint64_t after = osa_clock_ms();
    EXPECT_GT(after, uint64_t{1} << 32);
    EXPECT_GE(after - before, 0xFFFFFFF0ull + 1000);
  });
}

TEST(OsaMutex, RecursiveLockAndNullHandles) {
  on_board([] {
    void* m = nullptr;
    EXPECT_EQ(kesh::osa_mutex_create(&m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(mutexGetName(static_cast<MutexHandle>(m)), "OSA_MUTEX");
    {
      kesh::critical_section outer(&m);
      kesh::critical_section inner(&m);  // the same thread may lock again
    }
    // Unlocked again: another task gets it without waiting.
    bool got = false;
    ThreadHandle t = nullptr;
    struct Arg {
      void* m;
      bool* got;
    } arg{m, &got};
    // The probe has to be another thread: the mutex is recursive, so a try-lock from this thread
    // would succeed even if a guard had left it locked.
    threadCreateExt(
        &t,
        [](void* p) {
          auto* a = static_cast<Arg*>(p);
          *a->got = mutexTryLock(static_cast<MutexHandle>(a->m)) == CAL_OK;
          if (*a->got) mutexUnlock(static_cast<MutexHandle>(a->m));
        },
        &arg, "probe", 4, 16384);
    // Gives the probe time to run before got is read; arg and got live on this stack, so the
    // thread must be done with them before the body ends.
    threadSleep(5);
    EXPECT_TRUE(got);
    EXPECT_EQ(threadDelete(t, false), CAL_OK);
    EXPECT_EQ(kesh::osa_mutex_discard(m), 0);

    void* null_handle = nullptr;
    EXPECT_NE(error_of([] { kesh::critical_section cs(nullptr); }).find("Cannot init critical section on null pointer"),
              std::string::npos);
    EXPECT_NE(error_of([&] { kesh::critical_section cs(&null_handle); }).find("Invalid null mutex"), std::string::npos);
    for (auto op : {kesh::osa_mutex_lock, kesh::osa_mutex_unlock, kesh::osa_mutex_discard})
      EXPECT_NE(error_of([&] { op(nullptr); }).find("Invalid null mutex"), std::string::npos);
  });
}

TEST(OsaI2c, ForwardsWithSevenBitAddressesAndHandsOutOnlyAReadyBus) {
  on_board([] {
    {
      FakeBus fake;
      osa_i2cbus_impl bus(&fake);
      unsigned char b[4] = {};
      EXPECT_TRUE(bus.write(0xC0, b, 4));
      EXPECT_TRUE(bus.read(0xC0, b, 3));
      EXPECT_TRUE(bus.wake(0xC0));
      EXPECT_EQ(bus.clock_rate(), 100000u);
      // 0xC0 is the address with the read/write bit in its lowest place; shifted right by one it
      // is 0x60. Lengths pass through unchanged.
      EXPECT_EQ(fake.calls, (std::vector<FakeBus::Call>{{'w', 0x60, 4}, {'r', 0x60, 3}, {'k', 0x60, 0}}));
    }
    // No bus in the platform's table: no bus for the library, and it asks again later.
    cal::CalSetI2CBus(nullptr);
    kesh_test::clear_log();
    EXPECT_EQ(osa_i2c_get_bus(), nullptr);
    EXPECT_TRUE(kesh_test::logged(kesh::LOG_WARNING, "Uninitialized I2CBus driver instance"));
    // Ownership moves into the platform's table below, so a raw pointer is kept to switch ready
    // while the table holds the bus.
    auto owned = std::make_unique<FakeBus>();
    FakeBus* fake = owned.get();
    cal::CalSetI2CBus(std::move(owned));
    osa_i2cbus* bus = osa_i2c_get_bus();
    ASSERT_NE(bus, nullptr);
    // The same pointer must come back on repeated calls, also after a spell of not being ready,
    // while readiness is asked anew each time.
    EXPECT_EQ(osa_i2c_get_bus(), bus);
    fake->ready = false;
    EXPECT_EQ(osa_i2c_get_bus(), nullptr);
    fake->ready = true;
    EXPECT_EQ(osa_i2c_get_bus(), bus);
    cal::CalSetI2CBus(nullptr);
  });
}
