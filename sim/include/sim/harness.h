// Runs code on the simulated board, for tests. Link the `bsp` library (it brings the kernel and
// the board core; add `cal_kernel` for the platform layer's threads, mutexes and sleeps).
//
//   sim::BoardResult r = sim::run_board([] {
//     // runs as the board support's "Main Task" (kernel priority 5, 128 KiB), on core 0,
//     // with the kernel running: create threads, lock mutexes, sleep, touch registers.
//   });
//   EXPECT_TRUE(r.returned) << r.detail;
//   EXPECT_NE(r.console.find("hello"), std::string::npos);
//
// Each call is a fresh boot: board time starts at 0, the kernel is initialised again, interrupt
// sources are disconnected, the console capture and the cache record are cleared, memory is cleared
// (unless told otherwise). Device models attached to sim::Bus stay attached: attach them before
// and detach them after. Usable any number of times in one process, one board at a time. Kernel
// objects made in an earlier boot (a static mutex, say) come back as freshly created.
//
// The call returns when the body returns, or when the boot ends (sim::end_boot: restart, power loss,
// hand-off, or Halt when every task waits for ever with nothing scheduled, or an unclaimed register
// was touched). Tasks still alive then never run again: their host threads stay parked, so objects
// they use must outlive the call (static, or leaked on purpose). gtest assertions inside the body
// work as usual (use EXPECT_*, or ASSERT_* followed by a return). An exception that leaves the body
// ends the boot with Halt and its text in detail.
//
// Board time is virtual: a wait of 300 s takes microseconds. It moves when every task waits (to the
// next time-out or device event), by 100 ns at every register access, and by growing steps at
// reads of the global timer, so busy waits end. Other helpers: sim::run_on_core (code as core 1),
// sim::cache_ops (cache maintenance record), sim::schedule_at / sim::raise_interrupt (device
// events and interrupts), sim::console_text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "sim/board.h"
#include "sim/clock.h"

namespace sim {

struct BoardOptions {
  TimeMode time = TimeMode::Virtual;
  std::filesystem::path board_dir;  // empty: a fresh temporary directory
  bool echo = false;                // console also to standard output
  bool clear_memory = true;         // DDR and on-chip memory read as zero at start
};

struct BoardResult {
  bool returned = false;      // the body returned
  BootEnd end = BootEnd::Halt;
  std::string detail;         // why the boot ended
  std::string console;        // every console byte of the boot
  uint64_t end_ns = 0;        // board time at the end
};

BoardResult run_board(std::function<void()> main_task_body, BoardOptions options = {});

// What run_board does before it starts the kernel (the card program uses it before each boot).
void reset_board(const BoardOptions& options);

}  // namespace sim
