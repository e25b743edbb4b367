// The board support and the simulated board's core: register bus, memory map, caches, console,
// global timer, board time and events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsp_console.h"
#include "bsp_cpu.h"
#include "bsp_sleep.h"
#include "support/kernel_fixture.h"
#include "support/scratch_dir.h"
#include "sim/board.h"
#include "sim/bus.h"
#include "sim/cache.h"
#include "sim/clock.h"
#include "sim/core.h"
#include "sim/harness.h"
#include "sim/memory.h"
#include "sim/uart.h"
#include "xil_cache.h"
#include "xil_io.h"
#include "xtime_l.h"

namespace {

// A register file that records every access.
struct Recorder : sim::Device {
  // Reads are logged with value 0, since the value they return is made up by the device itself.
  struct Access {
    char op;
    uint32_t offset, value;
    unsigned width;
    bool operator==(const Access& o) const {
      return op == o.op && offset == o.offset && value == o.value && width == o.width;
    }
  };
  std::vector<Access> log;
  // The offset sits in the low bits of the answer, so a test can tell from the value alone which
  // register was reached.
  uint32_t read(uint32_t offset, unsigned width) override {
    log.push_back({'r', offset, 0, width});
    return 0xA5A50000u | offset;
  }
  void write(uint32_t offset, uint32_t value, unsigned width) override { log.push_back({'w', offset, value, width}); }
};

constexpr uint32_t kBase = 0xE0100000;

TEST(Bus, AccessesReachTheClaimingModelAtTheirOffsetAndWidth) {
  Recorder dev;
  sim::Bus::instance().attach(kBase, 0x100, dev);
  EXPECT_EQ(Xil_In32(kBase + 0x10), 0xA5A50010u);
  // A narrow read keeps the low bits of the answer: 0xA5A50012 becomes 0x0012, and the byte read
  // at 0xFF becomes 0xFF.
  EXPECT_EQ(Xil_In16(kBase + 0x12), 0x0012u);
  EXPECT_EQ(Xil_In8(kBase + 0xFF), 0xFFu);
  Xil_Out32(kBase + 4, 0x12345678);
  Xil_Out16(kBase + 6, 0xBEEF);
  Xil_Out8(kBase + 7, 0x42);
  // The bus was given a reference to a local device, so it has to be detached before the test
  // returns.
  sim::Bus::instance().detach(dev);
  using A = Recorder::Access;
  EXPECT_EQ(dev.log, (std::vector<A>{{'r', 0x10, 0, 4}, {'r', 0x12, 0, 2}, {'r', 0xFF, 0, 1}, {'w', 4, 0x12345678, 4},
                                     {'w', 6, 0xBEEF, 2}, {'w', 7, 0x42, 1}}));
}

TEST(Bus, OverlappingClaimsAreRefused) {
  Recorder a, b;
  sim::Bus::instance().attach(kBase, 0x100, a);
  // The claim covers offsets 0 to 0xFF. The three bases hit its start, its last byte and, from
  // 0x10 below with a length of 0x20, its first 16 bytes.
  for (uint32_t base : {kBase, kBase + 0xFF, kBase - 0x10}) {
    EXPECT_THROW(sim::Bus::instance().attach(base, 0x20, b), std::invalid_argument) << std::hex << base;
  }
  sim::Bus::instance().attach(kBase + 0x100, 0x20, b);  // adjacent is fine
  sim::Bus::instance().detach(a);
  sim::Bus::instance().detach(b);
}

TEST(Bus, UnclaimedAccessIsLoud) {
  // Outside a run the end of the boot reaches the caller as an exception; inside run_board it is
  // caught and turned into the result checked below.
  EXPECT_THROW(Xil_In32(kBase), sim::BootEnded);
  auto r = sim::run_board([] {
    Xil_Out32(kBase + 8, 1);
    ADD_FAILURE() << "went on after an unclaimed write";
  });
  EXPECT_FALSE(r.returned);
  EXPECT_EQ(r.end, sim::BootEnd::Halt);
  EXPECT_EQ(r.detail, "no device at 0xe0100008 (write of 4 bytes)");
}

TEST(Memory, DdrAndOnChipMemorySitAtTheirRealAddresses) {
  // The checks up to the last one run outside a boot and use fixed addresses as pointers, so the
  // memory has to be mapped first.
  sim::map_memory();
  struct Case {
    uint32_t address, size;
    bool ram;
  };
  // The whole range must lie in memory: 4 bytes at 0x0003FFFC end exactly at 0x00040000 and pass,
  // while 4 bytes at 0x0003FFFE reach two bytes beyond and fail.
  for (const Case& c : {Case{0x00028000, 32, true}, Case{0x0003FFFC, 4, true}, Case{0x0003FFFE, 4, false},
                        Case{0x00100000, 4, true}, Case{0x0FFFFFFC, 4, true}, Case{0x10000000, 4, false},
                        Case{0x0000FFFC, 4, false}, Case{0xF8F00200, 4, false}}) {
    EXPECT_EQ(sim::is_ram(c.address, c.size), c.ram) << std::hex << c.address;
  }
  auto* key_area = reinterpret_cast<volatile uint32_t*>(0x00028000);
  key_area[0] = 0x11223344;
  EXPECT_EQ(Xil_In32(0x00028000), 0x11223344u);  // register access to memory is plain memory
  Xil_Out32(0x0FFFFFFC, 7);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(0x0FFFFFFC), 7u);
  auto r = sim::run_board([] { EXPECT_EQ(Xil_In32(0x00028000), 0u); });  // a board starts cleared
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(Cache, MaintenanceCallsAreRecordedInOrder) {
  auto r = sim::run_board([] {
    Xil_DCacheFlushRange(0x00200000, 1536);
    Xil_DCacheInvalidateRange(0x00300000, 64);
    Xil_DCacheFlush();
    using K = sim::CacheOpKind;
    // Comparing the whole list also shows that the boot started with an empty record. Flushing
    // everything has no range and is recorded with zeros.
    EXPECT_EQ(sim::cache_ops(), (std::vector<sim::CacheOp>{{K::DFlushRange, 0x00200000, 1536},
                                                          {K::DInvalidateRange, 0x00300000, 64},
                                                          {K::DFlushAll, 0, 0}}));
    sim::clear_cache_ops();
    EXPECT_TRUE(sim::cache_ops().empty());
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(Console, BoardOutputIsCapturedPerBoot) {
  auto r = sim::run_board([] {
    // Single characters and blocks go to the same capture, in the order written.
    outbyte('h');
    BSP_ConsoleWrite("i\r\n", 3);
  });
  EXPECT_EQ(r.console, "hi\r\n");
  r = sim::run_board([] {
    // A polled driver: wait for room, then write the transmit FIFO.
    for (char c : std::string("ok\n")) {
      // Bit 4 of this register is set while the FIFO has no room.
      while ((Xil_In32(sim::kConsoleUartBase + 0x2C) & (1u << 4)) != 0) {
      }
      Xil_Out32(sim::kConsoleUartBase + 0x30, static_cast<uint8_t>(c));
    }
  });
  EXPECT_EQ(r.console, "ok\n");
  EXPECT_EQ(sim::run_board([] {}).console, "");
}

TEST(GlobalTimer, CountsAt325MHzAndBusyWaitsEnd) {
  auto r = sim::run_board([] {
    XTime a, b;
    XTime_GetTime(&a);
    XTime_GetTime(&b);
    EXPECT_GT(b, a);
    EXPECT_LE(b - a, 325u);  // a read lets at most a microsecond pass at first
    BSP_USleep(1500);
    XTime_GetTime(&a);
    // 1500 us at 325 counts each are 487500 counts; the wait may not be shorter and may overshoot
    // by one microsecond, or 325 counts.
    EXPECT_GE(a - b, 1500u * 325u);
    EXPECT_LE(a - b, 1501u * 325u);
    // A 30 s busy wait on the timer ends, and only a little late.
    EXPECT_LT(test::busy_wait(30ull * COUNTS_PER_SECOND), 30ull * COUNTS_PER_SECOND + COUNTS_PER_SECOND / 1000 + 1);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(Core, IdentityFollowsTheCallingThread) {
  EXPECT_EQ(BSP_ReadMpidr() & 0xFu, 0u);
  // 99 cannot come out of the 4-bit mask, so it would show that the function never ran.
  unsigned seen = 99;
  sim::run_on_core(1, [&] { seen = BSP_ReadMpidr() & 0xFu; });
  EXPECT_EQ(seen, 1u);
  // An exception thrown on the other core comes back to the caller with its type kept.
  EXPECT_THROW(sim::run_on_core(1, [] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(Events, RunInTimeOrderAndCancelledOnesDoNot) {
  std::vector<int> order;
  auto r = sim::run_board([&] {
    // Event times are in nanoseconds while the sleep is in microseconds: the 3000 us wait passes
    // 3000000 ns and so covers the last event at 2 ms.
    sim::schedule_at(2000000, [&] { order.push_back(2); });
    sim::schedule_at(1000000, [&] { order.push_back(1); });
    const sim::EventId dropped = sim::schedule_at(1500000, [&] { order.push_back(99); });
    sim::schedule_at(2000000, [&] { order.push_back(3); });  // same time: in scheduling order
    // Had it stayed, 99 would appear between 1 and 2.
    sim::cancel(dropped);
    BSP_USleep(3000);
    sim::cancel(dropped);  // already gone: nothing happens
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Events, BootEndingInsideAnEventLeavesTheNextBootWorking) {
  auto r = sim::run_board([] {
    // Ends the boot from inside the sleep: the one-second wait is cut off at 5 ms and the code
    // behind it must not run.
    sim::schedule_at(5000000, [] { sim::end_boot(sim::BootEnd::Restart, "watchdog expired"); });
    BSP_Sleep(1);
    ADD_FAILURE() << "ran on after the restart";
  });
  EXPECT_EQ(r.end, sim::BootEnd::Restart);
  EXPECT_EQ(r.end_ns, 5000000u);
  bool ran = false;
  r = sim::run_board([&] {
    sim::schedule_at(1000, [&] { ran = true; });
    // The wait ends just at the event's time of 1000 ns, which must be enough for it to run.
    BSP_USleep(1);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(ran);
}

TEST(Board, DirectoryIsChosenAndTemporaryOnesGoAway) {
  std::filesystem::path seen;
  // The path is copied out because the directory is already removed when run_board returns.
  auto r = sim::run_board([&] { seen = sim::board_dir(); });
  EXPECT_TRUE(r.returned);
  EXPECT_FALSE(seen.empty());
  EXPECT_FALSE(std::filesystem::exists(seen));
  const std::filesystem::path mine = test_support::scratch_dir("quarn-board-test");
  sim::BoardOptions options;
  options.board_dir = mine;
  r = sim::run_board([&] { seen = sim::board_dir(); }, options);
  EXPECT_EQ(seen, mine);
  // A directory passed in by the caller outlives the run, unlike the temporary one.
  EXPECT_TRUE(std::filesystem::is_directory(mine));
}

}  // namespace
