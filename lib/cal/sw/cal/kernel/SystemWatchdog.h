// The SoC's system watchdog: restarts the board through its reset output (routed to MIO 15) when it
// is not kicked in time.
#pragma once

#include <cstdint>

#include "xwdtps.h"

namespace cal::cpudriver {

class ISystemWatchdogTimer {
 public:
  virtual ~ISystemWatchdogTimer() = default;
  virtual void start(uint64_t timeoutUs) = 0;
  virtual void kick() = 0;
  virtual void stop() = 0;
  virtual void resume() = 0;
};

class SystemWatchdog : public ISystemWatchdogTimer {
 public:
  static constexpr uint32_t kBaseAddress = 0xF8005000;
  static constexpr uint64_t kCpu1xHz = 108333336;

  SystemWatchdog();
  ~SystemWatchdog() override;
  SystemWatchdog(const SystemWatchdog&) = delete;
  SystemWatchdog& operator=(const SystemWatchdog&) = delete;

  // Reconfigures from scratch for the time-out and starts; the watchdog is kicked on return.
  void start(uint64_t timeoutUs) override;
  // One register write: safe from any context, the crash path included.
  void kick() override;
  void stop() override;
  // Runs again with the configuration of the last start; before any start it does nothing.
  void resume() override;

  uint32_t prescaler() const { return prescaler_; }
  uint32_t prescalerSelector() const { return selector_; }
  uint32_t restartValue() const { return restartValue_; }

  struct Setting {
    uint32_t prescaler;
    uint32_t selector;
    uint32_t restartValue;
  };
  // The prescaler and counter restart value that come closest to the time-out from below.
  static Setting settingFor(uint64_t timeoutUs);

 private:
  uint32_t prescaler_ = 8;
  uint32_t selector_ = 0;
  uint32_t restartValue_ = 0;
  XWdtPs wdt_{};
  bool configured_ = false;
};

// The watchdog that kickSystemWatchdog reaches (null until start-up sets it).
void setCurrentSystemWatchdog(SystemWatchdog* watchdog);
SystemWatchdog* currentSystemWatchdog();
// Kicks the current system watchdog; does nothing while there is none.
void kickSystemWatchdog();

}  // namespace cal::cpudriver
