// Register access, the global timer and busy waits.
#include <cstring>

#include "bsp_sleep.h"
#include "os_sim.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/memory.h"
#include "xil_io.h"
#include "xtime_l.h"

namespace {

// An uncached register access takes about this long on the card.
constexpr uint64_t kBusAccessNs = 100;

template <typename T>
T read_reg(UINTPTR addr) {
  const auto a = static_cast<uint32_t>(addr);
  if (sim::is_ram(a, sizeof(T))) {
    sim::map_memory();
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
    return v;
  }
  const T v = static_cast<T>(sim::Bus::instance().read(a, sizeof(T)));
  sim::elapse(kBusAccessNs);
  OS_SimSafePoint();
  return v;
}

template <typename T>
void write_reg(UINTPTR addr, T value) {
  const auto a = static_cast<uint32_t>(addr);
  if (sim::is_ram(a, sizeof(T))) {
    sim::map_memory();
    std::memcpy(reinterpret_cast<void*>(addr), &value, sizeof value);
    return;
  }
  sim::Bus::instance().write(a, value, sizeof(T));
  sim::elapse(kBusAccessNs);
  OS_SimSafePoint();
}

// A busy wait on the timer reads it again and again. Each read lets board time pass: finely at
// first, so short intervals measure right, then in growing steps, so long waits end quickly.
// The steps start over whenever the CPU passed to another task in between.
thread_local uint64_t t_reads_in_row = 0;
thread_local OS_CTX_SW_CTR t_last_switches = 0;

uint64_t timer_step_ns() {
  if (OSTaskCtxSwCtr != t_last_switches) {
    t_last_switches = OSTaskCtxSwCtr;
    t_reads_in_row = 0;
  }
  const uint64_t n = t_reads_in_row++;
  if (n < 1000) return 1000;
  if (n < 2000) return 10000;
  if (n < 3000) return 100000;
  return 1000000;
}

}  // namespace

extern "C" {

u32 Xil_In32(UINTPTR addr) { return read_reg<u32>(addr); }
u16 Xil_In16(UINTPTR addr) { return read_reg<u16>(addr); }
u8 Xil_In8(UINTPTR addr) { return read_reg<u8>(addr); }
void Xil_Out32(UINTPTR addr, u32 value) { write_reg(addr, value); }
void Xil_Out16(UINTPTR addr, u16 value) { write_reg(addr, value); }
void Xil_Out8(UINTPTR addr, u8 value) { write_reg(addr, value); }

void XTime_GetTime(XTime* now) {
  sim::elapse(timer_step_ns());
  OS_SimSafePoint();
  *now = sim::global_timer_count();
}

void BSP_USleep(unsigned long useconds) {
  // Spent from one deadline to the next, so that device events and the tick (which may hand the
  // CPU to a more urgent task, as on the card) happen on time during the wait.
  const uint64_t end = sim::now_ns() + uint64_t{useconds} * 1000;
  if (sim::time_mode() == sim::TimeMode::Real) {
    while (sim::now_ns() < end) OS_SimSafePoint();
    return;
  }
  for (uint64_t now = sim::now_ns(); now < end; now = sim::now_ns()) {
    // A deadline that is due but cannot be served here (the other core, masked interrupts)
    // does not hold the wait up.
    const uint64_t next = OS_SimNextDeadlineNs();
    sim::detail::advance_to(next > now && next < end ? next : end);
    OS_SimSafePoint();
  }
}

void BSP_Sleep(unsigned int seconds) { BSP_USleep(uint64_t{seconds} * 1000000); }

}  // extern "C"
