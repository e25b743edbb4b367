// Task switches per second (a semaphore ping-pong between two tasks) and how much faster than the
// wall clock board time runs, for a busy and a mostly idle load.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os.h"
#include "sim/clock.h"
#include "sim/harness.h"

namespace {

OS_SEM g_ping, g_pong;
OS_TCB g_tcb;
CPU_STK g_stack[4096];
long g_rounds;

void ponger(void*) {
  OS_ERR err;
  for (;;) {
    OSSemPend(&g_ping, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    OSSemPost(&g_pong, OS_OPT_POST_1, &err);
  }
}

// Runs the benchmark's threads (and every thread they start) on one CPU when asked, as taskset -c
// does; restores the calling thread's CPUs afterwards.
class Cpus {
 public:
  explicit Cpus(bool one) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (!one) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &set);
        break;
      }
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Cpus() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

// Arguments: rounds, and 1 for one CPU.
void BM_SemaphorePingPong(benchmark::State& state) {
  g_rounds = state.range(0);
  Cpus cpus(state.range(1) == 1);
  uint64_t switches = 0;
  for (auto _ : state) {
    sim::run_board([&] {
      OS_ERR err;
      OSSemCreate(&g_ping, nullptr, 0, &err);
      OSSemCreate(&g_pong, nullptr, 0, &err);
      OSTaskCreate(&g_tcb, const_cast<CPU_CHAR*>("pong"), ponger, nullptr, 4, g_stack, 10, 4096, 0, 0, nullptr,
                   OS_OPT_TASK_NONE, &err);
      const OS_CTX_SW_CTR c0 = OSTaskCtxSwCtr;
      for (long i = 0; i < g_rounds; ++i) {
        OSSemPost(&g_ping, OS_OPT_POST_1, &err);  // the more urgent ponger runs at once
        OSSemPend(&g_pong, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
      }
      switches += OSTaskCtxSwCtr - c0;
    });
  }
  state.counters["switches/s"] = benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SemaphorePingPong)->Args({20000, 0})->Args({20000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: two host threads handing a turn over through a condition variable.
void BM_ConditionVariablePingPong(benchmark::State& state) {
  const long rounds = state.range(0);
  Cpus cpus(state.range(1) == 1);
  uint64_t switches = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    bool ping = false;
    std::thread partner([&] {
      std::unique_lock<std::mutex> lock(m);
      for (long i = 0; i < rounds; ++i) {
        cv.wait(lock, [&] { return ping; });
        ping = false;
        cv.notify_one();
      }
    });
    {
      std::unique_lock<std::mutex> lock(m);
      for (long i = 0; i < rounds; ++i) {
        ping = true;
        cv.notify_one();
        cv.wait(lock, [&] { return !ping; });
      }
    }
    partner.join();
    switches += 2 * uint64_t(rounds);
  }
  state.counters["switches/s"] = benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConditionVariablePingPong)->Args({20000, 0})->Args({20000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Board seconds per wall second: a task that wakes every millisecond (busy board) or every
// second (idle board), with the 100 Hz timer task running a periodic timer throughout.
void BM_VirtualTimeSpeedup(benchmark::State& state) {
  const OS_TICK step = static_cast<OS_TICK>(state.range(0));
  double board_seconds = 0;
  for (auto _ : state) {
    const sim::BoardResult r = sim::run_board([step] {
      static OS_TMR tmr;
      OS_ERR err;
      OSTmrCreate(&tmr, nullptr, 0, 1, OS_OPT_TMR_PERIODIC, [](void*, void*) {}, nullptr, &err);
      OSTmrStart(&tmr, &err);
      for (OS_TICK t = 0; t < 60000; t += step) OSTimeDly(step, OS_OPT_TIME_DLY, &err);
    });
    board_seconds += static_cast<double>(r.end_ns) / 1e9;
  }
  state.counters["board_s_per_wall_s"] = benchmark::Counter(board_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VirtualTimeSpeedup)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
