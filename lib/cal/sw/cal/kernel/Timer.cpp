/*
 * Creates timers by name and runs them behind one interface, either on a kernel timer object or on
 * the registers of the private watchdog counter. At expiry a static callback turns its pointer
 * argument back into the timer object and calls the handler through runHandler, which stops
 * exceptions. In both kinds setPeriod only stores the new time, and the next successful start
 * applies it. Both destructors stop the timer and wait until it no longer runs before they release
 * the kernel timer or the interrupt.
 */
#include "cal/kernel/Timer.h"

#include <exception>
#include <stdexcept>

#include "bsp_int.h"
#include "cal/kernel/CalKernel.h"
#include "common/syslog/Loggers.h"
#include "xil_io.h"

namespace cal {

namespace {
constexpr uint32_t kEnable = 1u << 0;
constexpr uint32_t kAutoReload = 1u << 1;
constexpr uint32_t kIrqEnable = 1u << 2;
// The watchdog counter counts as running only while both bits are set; stop clears both and leaves
// the other control bits alone.
constexpr uint32_t kRunningBits = kEnable | kIrqEnable;
constexpr uint8_t kFirstCore = 0x01;

// Handlers run on the kernel's timer task or in an interrupt: nothing may escape into the kernel.
void runHandler(const Timer::Handler& handler, ITimer* timer, const char* name) {
  try {
    handler(timer);
  } catch (const std::exception& e) {
    cc::syslog::consoleLogger().log5() << "Timer " << name << ": handler failed: " << e.what();
  } catch (...) {
    cc::syslog::consoleLogger().log5() << "Timer " << name << ": handler failed";
  }
}
}  // namespace

std::unique_ptr<Timer> Timer::create(const std::string& name, Handler handler) {
  if (name == "watchdogTimer") {
    if (!handler) throw std::invalid_argument("handler null");
    return std::make_unique<TimerImplWatchdog>(std::move(handler));
  }
  if (name == "osTimer0" || name == "osTimer1" || name == "osTimer2" || name == "osTimer3") {
    // An empty handler would only fail in the timer task at the first expiry.
    if (!handler) throw std::invalid_argument("handler null");
    auto timer = std::make_unique<TimerImplOs>(name, std::move(handler));
    // The constructor only computes times; setMode is what creates the kernel timer, so a refusal
    // shows up here. Mode 0 makes it periodic.
    if (!timer->setMode(0)) throw std::runtime_error("cannot create timer");
    return timer;
  }
  throw std::invalid_argument("unknown timer type");
}

// ---- kernel software timer ----------------------------------------------------------------------

TimerImplOs::TimerImplOs(std::string name, Handler handler)
    : TimerBase(1000000000, 0), name_(std::move(name)), handler_(std::move(handler)), self_(this) {
  computeTimes();
}

TimerImplOs::~TimerImplOs() {
  if (!exists_) return;
  stop();
  while (isRunning()) threadSleep(10);
  OS_ERR err = OS_ERR_NONE;
  OSTmrDel(&tmr_, &err);
}

// Rounds down to whole ticks: 25 ms gives 2, while 4 ms would give 0 and is raised to 1.
OS_TICK TimerImplOs::ticksFor(int64_t periodNs) {
  if (periodNs == 0) return 0;
  const int64_t ticks = periodNs / kTickNs;
  return ticks < 1 ? 1 : static_cast<OS_TICK>(ticks);
}

// A one-shot timer has its time in the delay, and every other mode counts as periodic and has it
// in the period. The initial 1 s in mode 0 gives delay 0 and period 100.
void TimerImplOs::computeTimes() {
  const OS_TICK ticks = ticksFor(periodNs_);
  if (mode_ == kModeOneShot) {
    delay_ = ticks;
    period_ = 0;
  } else {
    delay_ = 0;
    period_ = ticks;
  }
}

bool TimerImplOs::setPeriod(int64_t periodNs) {
  periodNs_ = periodNs;
  computeTimes();
  return true;
}

bool TimerImplOs::setMode(int32_t mode) {
  OS_ERR err = OS_ERR_NONE;
  if (exists_) {
    // A running timer keeps its mode: changing it would need a new kernel timer.
    if (isRunning()) return false;
    if (!OSTmrDel(&tmr_, &err)) return false;
    // Cleared before the new timer is made, so if creation fails the other methods see no timer
    // and return false or 0.
    exists_ = false;
  }
  mode_ = mode;
  computeTimes();
  OSTmrCreate(&tmr_, const_cast<CPU_CHAR*>(name_.c_str()), delay_, period_,
              mode_ == kModeOneShot ? OS_OPT_TMR_ONE_SHOT : OS_OPT_TMR_PERIODIC, &TimerImplOs::expired, self_, &err);
  exists_ = err == OS_ERR_NONE;
  return exists_;
}

bool TimerImplOs::start() {
  if (!exists_) return false;
  OS_ERR err = OS_ERR_NONE;
  // Hands over the times of the latest setPeriod; the kernel timer may still hold those from its
  // creation.
  OSTmrSet(&tmr_, delay_, period_, &TimerImplOs::expired, self_, &err);
  if (err != OS_ERR_NONE) return false;
  return OSTmrStart(&tmr_, &err) == DEF_TRUE;
}

bool TimerImplOs::stop() {
  if (!exists_) return false;
  OS_ERR err = OS_ERR_NONE;
  return OSTmrStop(&tmr_, OS_OPT_TMR_NONE, nullptr, &err) == DEF_TRUE;
}

int64_t TimerImplOs::remaining() {
  if (!exists_) return 0;
  OS_ERR err = OS_ERR_NONE;
  const OS_TICK ticks = OSTmrRemainGet(&tmr_, &err);
  return err == OS_ERR_NONE ? static_cast<int64_t>(ticks) * kTickNs : 0;
}

bool TimerImplOs::isRunning() {
  if (!exists_) return false;
  OS_ERR err = OS_ERR_NONE;
  const OS_STATE state = OSTmrStateGet(&tmr_, &err);
  return err == OS_ERR_NONE && state == OS_TMR_STATE_RUNNING;
}

void TimerImplOs::expired(void* /*kernelTimer*/, void* self) {
  auto* timer = static_cast<TimerImplOs*>(self);
  runHandler(timer->handler_, timer, timer->name_.c_str());
}

// ---- private watchdog counter -------------------------------------------------------------------

TimerImplWatchdog::TimerImplWatchdog(Handler handler) : TimerBase(0, 0), handler_(std::move(handler)) {
  // The counter is stopped before the interrupt is connected, so one left running cannot fire into
  // an object still being built.
  out(kControl, 0);  // stopped, timer mode, prescaler 0
  BSP_IntVectSet(kIrq, kIrqPriority, kFirstCore, &TimerImplWatchdog::interrupt, this);
  BSP_IntSrcEn(kIrq);
}

TimerImplWatchdog::~TimerImplWatchdog() {
  stop();
  while ((in(kControl) & kRunningBits) == kRunningBits) threadSleep(10);
  BSP_IntSrcDis(kIrq);
  // No interrupt may reach the handler of an object that is gone.
  BSP_IntVectClr(kIrq);
}

bool TimerImplWatchdog::setPeriod(int64_t periodNs) {
  if (periodNs <= 0) return false;
  // The counter is 32 bits wide: a longer period would silently wrap to a short one.
  const uint64_t us = static_cast<uint64_t>(periodNs / 1000);
  // The division test comes first so that the product cannot overflow 64 bits. At 325 MHz the
  // longest period accepted is 13,215,283 us; one more microsecond exceeds 2^32 counts.
  if (us > UINT64_MAX / clockHz_ || us * clockHz_ / 1000000 > 0x100000000ull) return false;
  periodNs_ = periodNs;
  return true;
}

bool TimerImplWatchdog::start() {
  if (isRunning()) return false;
  // The counter takes load + 1 clocks per period, hence the minus 1. A period of 1 ms gives
  // 325,000 clocks and a load of 324,999. Below 1 us the quotient is 0 and the load stays 0.
  const uint64_t quotient = static_cast<uint64_t>(periodNs_ / 1000) * clockHz_ / 1000000;
  load_ = quotient == 0 ? 0 : static_cast<uint32_t>(quotient - 1);
  out(kLoad, load_);
  out(kControl, in(kControl) | kEnable | kAutoReload | kIrqEnable);
  return true;
}

bool TimerImplWatchdog::stop() {
  out(kControl, in(kControl) & ~kRunningBits);
  return true;
}

int64_t TimerImplWatchdog::remaining() {
  // Time still to run until the counter's next zero, like the kernel timer's.
  const uint64_t counter = in(kCounter);
  // Divides to whole microseconds before scaling to nanoseconds: 325,000 counts left give
  // 1,000,000 ns.
  return static_cast<int64_t>(counter * 1000000 / clockHz_) * 1000;
}

bool TimerImplWatchdog::isRunning() { return (in(kControl) & kRunningBits) == kRunningBits; }

bool TimerImplWatchdog::setMode(int32_t mode) {
  if (mode != 0 && mode != 1) return false;
  BSP_IntEOIModeSet(kIrq, static_cast<uint8_t>(mode));
  mode_ = mode;
  return true;
}

// interrupt does not call this itself, so in mode 1 the call is left to the handler. In mode 0 it
// does nothing.
void TimerImplWatchdog::ack() {
  if (mode_ == 1) BSP_IntEOI(kIrq);
}

uint32_t TimerImplWatchdog::in(uint32_t reg) const { return Xil_In32(base_ + reg); }

void TimerImplWatchdog::out(uint32_t reg, uint32_t value) const { Xil_Out32(base_ + reg, value); }

void TimerImplWatchdog::interrupt(void* self) {
  auto* timer = static_cast<TimerImplWatchdog*>(self);
  // The event flag is cleared before the handler runs, so an expiry during the handler sets it
  // again and is not lost.
  timer->out(kIntStatus, 1);
  runHandler(timer->handler_, timer, "watchdogTimer");
}

}  // namespace cal
