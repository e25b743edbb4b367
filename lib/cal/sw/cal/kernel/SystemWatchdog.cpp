/*
 * Programs the watchdog for a time-out and holds an atomic pointer to the object that
 * kickSystemWatchdog reaches. settingFor turns the time-out into a prescaler and a restart value,
 * start writes them through the XWdtPs driver and the system-level control registers, and resume
 * sets the counter running. The pointer does not own the object.
 */
#include "cal/kernel/SystemWatchdog.h"

#include <atomic>

#include "cal/kernel/SlcrAccess.h"
#include "common/syslog/Loggers.h"

namespace cal::cpudriver {

namespace {
std::atomic<SystemWatchdog*> g_current{nullptr};

constexpr uint32_t kMioPin15WatchdogReset = 0x660;
constexpr uint32_t kLongestRestartValue = 4095;

struct Band {
  uint64_t upToUs;
  uint32_t prescaler;
  uint32_t selector;
};
constexpr Band kBands[] = {
    {1230000, 8, 0},
    {9910000, 64, 1},
    {79200000, 512, 2},
    {634333615, 4096, 3},
};
}  // namespace

// Takes the first band that holds the time-out, so the smallest prescaler that fits. 1,000,000 us
// falls in the first band: 13,541,667 ticks, shifted right by 12, give a restart value of 3306.
SystemWatchdog::Setting SystemWatchdog::settingFor(uint64_t timeoutUs) {
  for (const Band& band : kBands) {
    if (timeoutUs > band.upToUs) continue;
    const uint64_t ticks = timeoutUs * kCpu1xHz / (uint64_t{band.prescaler} * 1000000);
    return Setting{band.prescaler, band.selector, static_cast<uint32_t>((ticks >> 12) & 0xFFF)};
  }
  // Time-outs beyond the last band are capped at the longest setting.
  return Setting{4096, 3, kLongestRestartValue};
}

SystemWatchdog::SystemWatchdog() {
  XWdtPs_CfgInitialize(&wdt_, XWdtPs_LookupConfig(XPAR_XWDTPS_0_DEVICE_ID), kBaseAddress);
}

SystemWatchdog::~SystemWatchdog() {
  stop();
  XWdtPs_DisableOutput(&wdt_, XWDTPS_RESET_SIGNAL);
  XWdtPs_DisableOutput(&wdt_, XWDTPS_IRQ_SIGNAL);
  // The crash path must not kick a watchdog object that is gone.
  SystemWatchdog* self = this;
  // The exchange clears the pointer only if it still names this object, so another watchdog set
  // meanwhile stays current.
  g_current.compare_exchange_strong(self, nullptr);
}

void SystemWatchdog::start(uint64_t timeoutUs) {
  prescaler_ = 8;
  selector_ = 0;
  restartValue_ = 0;
  stop();
  kernel::slcrWrite(kernel::kSlcrWdtClkSel, 0);  // internal CPU_1X clock
  XWdtPs_EnableOutput(&wdt_, XWDTPS_RESET_SIGNAL);

  const Setting setting = settingFor(timeoutUs);
  prescaler_ = setting.prescaler;
  selector_ = setting.selector;
  restartValue_ = setting.restartValue;
  XWdtPs_SetControlValue(&wdt_, XWDTPS_COUNTER_RESET, restartValue_);
  XWdtPs_SetControlValue(&wdt_, XWDTPS_CLK_PRESCALE, selector_);

  kernel::slcrWrite(kernel::kSlcrMioPin15, kMioPin15WatchdogReset);
  // Must be set before resume, which otherwise logs and leaves the counter stopped.
  configured_ = true;
  resume();
  kick();
}

void SystemWatchdog::kick() { XWdtPs_RestartWdt(&wdt_); }

void SystemWatchdog::stop() { XWdtPs_Stop(&wdt_); }

void SystemWatchdog::resume() {
  if (!configured_) {
    cc::syslog::consoleLogger().log5() << "SystemWatchdog: resume before start ignored";
    return;
  }
  XWdtPs_Start(&wdt_);
}

void setCurrentSystemWatchdog(SystemWatchdog* watchdog) { g_current.store(watchdog); }

SystemWatchdog* currentSystemWatchdog() { return g_current.load(); }

void kickSystemWatchdog() {
  if (SystemWatchdog* watchdog = g_current.load()) watchdog->kick();
}

}  // namespace cal::cpudriver
