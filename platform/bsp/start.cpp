// Board start-up and the test harness: one boot of the simulated board.
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "bsp_os.h"
#include "os_sim.h"
#include "sim/board.h"
#include "sim/cache.h"
#include "sim/clock.h"
#include "sim/console.h"
#include "sim/harness.h"
#include "sim/intc.h"
#include "sim/memory.h"
#include "sim/uart.h"

OS_TCB BSP_MainTaskTCB;

// Kernel objects of a boot that has ended stay where they are: on the card they live for the program's
// life, and the simulated board's parked tasks never free them. Leak checking passes over them.
extern "C" const char* __lsan_default_suppressions() {
  // One pattern per line; LeakSanitizer drops a leak when a pattern matches a frame of its
  // allocation stack.
  return "leak:semaphoreCreate\nleak:mutexCreate\nleak:threadCreateExt\n";
}

namespace {

// Counted in CPU_STK elements, not bytes, because OSTaskCreate takes the stack size in elements.
constexpr CPU_STK_SIZE kMainStackWords = BSP_MAIN_TASK_STK_SIZE / sizeof(CPU_STK);
CPU_STK g_main_stack[kMainStackWords];
void (*g_first_task)(void) = nullptr;

// A first task that returns ends the boot. The end is recorded before the task leaves, since
// run_board reads it once BSP_OS_Start is back.
void main_task(void*) {
  g_first_task();
  sim::detail::record_boot_end(sim::BootEnd::Halt, "Main Task returned");
  OS_SimLeaveBoot();
}

// The harness's body, run by the Main Task.
std::function<void()>* g_body = nullptr;
// Stays false when the body throws or the boot ends while it is still running, which is how
// run_board tells those cases from a normal return.
bool g_body_returned = false;

// Turns a standard exception into a recorded halt, so that it does not unwind through main_task
// into the kernel.
void run_body() {
  try {
    (*g_body)();
    g_body_returned = true;
  } catch (const std::exception& e) {
    sim::detail::record_boot_end(sim::BootEnd::Halt, std::string("Main Task threw: ") + e.what());
  }
}

std::filesystem::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
  // pattern has to be a writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-board-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

}  // namespace

// A kernel or task creation failure prints a message and returns with no boot end recorded;
// first_task has then not run.
extern "C" void BSP_OS_Start(void (*first_task)(void)) {
  g_first_task = first_task;
  OS_ERR err;
  OSInit(&err);
  if (err != OS_ERR_NONE) {
    std::fprintf(stderr, "bsp: kernel initialisation failed (%u)\n", static_cast<unsigned>(err));
    return;
  }
  // Clearing the stack at creation lets the kernel's stack check count the elements never used.
  OSTaskCreate(&BSP_MainTaskTCB, const_cast<CPU_CHAR*>("Main Task"), main_task, nullptr, BSP_MAIN_TASK_PRIO,
               g_main_stack, 10, kMainStackWords, 0, 0, nullptr, OS_OPT_TASK_STK_CHK | OS_OPT_TASK_STK_CLR, &err);
  if (err != OS_ERR_NONE) {
    std::fprintf(stderr, "bsp: cannot create the Main Task (%u)\n", static_cast<unsigned>(err));
    return;
  }
  OSStart(&err);
}

namespace sim {

void reset_board(const BoardOptions& options) {
  map_memory();
  attach_console_uart();
  // Without clear_memory, what an earlier boot left in memory is still there for the next one. The
  // mapping above has to exist before it can be cleared.
  if (options.clear_memory) clear_memory();
  set_time_mode(options.time);
  detail::reset_clock();
  intc::reset();
  console_clear();
  set_console_echo(options.echo);
  clear_cache_ops();
  detail::reset_boot_end();
}

// Boots the board once with the body as its Main Task and gathers the outcome. The body, the board
// directory and the console are process-wide state, so runs must follow one another and not
// overlap.
BoardResult run_board(std::function<void()> main_task_body, BoardOptions options) {
  const bool temp = options.board_dir.empty();
  set_board_dir(temp ? make_temp_dir() : options.board_dir);
  reset_board(options);

  // Points at this function's own parameter, which outlives the boot because BSP_OS_Start returns
  // only after it; cleared afterwards so that no dangling pointer stays.
  g_body = &main_task_body;
  g_body_returned = false;
  BSP_OS_Start(run_body);
  g_body = nullptr;

  BoardResult r;
  r.returned = g_body_returned;
  const detail::EndState end = detail::boot_end();
  r.end = end.how;
  r.detail = end.detail;
  // A normal return replaces the recorded detail, while r.end keeps the recorded kind.
  if (r.returned) r.detail = "body returned";
  r.console = console_text();
  r.end_ns = now_ns();
  set_console_echo(false);
  // Only a directory made by this run is removed, never the caller's. The error code keeps a
  // failed removal from throwing and losing the result.
  if (temp) {
    std::error_code ec;
    std::filesystem::remove_all(board_dir(), ec);
  }
  return r;
}

}  // namespace sim
