// Named timers that call a handler on expiry: software timers of the kernel (10 ms resolution,
// handler run by the kernel's timer task) and the core's private watchdog counter used as an
// interval timer (handler run from its interrupt).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os.h"

namespace cal {

class ITimer {
 public:
  virtual ~ITimer() = default;
  virtual bool start() = 0;
  virtual bool stop() = 0;
  virtual bool setPeriod(int64_t periodNs) = 0;
  virtual int64_t getPeriod() const = 0;
  // Time still to run, in nanoseconds.
  virtual int64_t remaining() = 0;
  virtual bool isRunning() = 0;
  virtual bool setMode(int32_t mode) = 0;
  virtual int32_t getMode() const = 0;
  // Acknowledges the timer's interrupt where the mode requires it.
  virtual void ack() = 0;
};

class Timer : public ITimer {
 public:
  using Handler = std::function<void(ITimer*)>;

  // "osTimer0" to "osTimer3": a kernel software timer; "watchdogTimer": the private watchdog
  // counter. Throws std::invalid_argument for another name or an empty handler, and
  // std::runtime_error when the kernel refuses the timer.
  static std::unique_ptr<Timer> create(const std::string& name, Handler handler);
};

class TimerBase : public Timer {
 public:
  int64_t getPeriod() const override { return periodNs_; }
  int32_t getMode() const override { return mode_; }

 protected:
  TimerBase(int64_t periodNs, int32_t mode) : periodNs_(periodNs), mode_(mode) {}

  int64_t periodNs_;
  int32_t mode_;
};

class TimerImplOs : public TimerBase {
 public:
  static constexpr int32_t kModeOneShot = 2;
  static constexpr int64_t kTickNs = 10000000;  // one kernel timer tick

  TimerImplOs(std::string name, Handler handler);
  ~TimerImplOs() override;
  TimerImplOs(const TimerImplOs&) = delete;
  TimerImplOs& operator=(const TimerImplOs&) = delete;

  bool start() override;
  bool stop() override;
  bool setPeriod(int64_t periodNs) override;
  int64_t remaining() override;
  bool isRunning() override;
  bool setMode(int32_t mode) override;
  void ack() override {}

  // Kernel timer ticks of a period: at least 1 unless the period is 0.
  static OS_TICK ticksFor(int64_t periodNs);

 private:
  static void expired(void* kernelTimer, void* self);
  void computeTimes();

  std::string name_;
  Handler handler_;
  OS_TMR tmr_{};
  OS_TICK delay_ = 0;
  OS_TICK period_ = 0;
  TimerImplOs* self_;
  bool exists_ = false;
};

class TimerImplWatchdog : public TimerBase {
 public:
  static constexpr uint32_t kPrivateTimerBase = 0xF8F00600;
  // Watchdog registers, from the block's base.
  static constexpr uint32_t kLoad = 0x20;
  static constexpr uint32_t kCounter = 0x24;
  static constexpr uint32_t kControl = 0x28;
  static constexpr uint32_t kIntStatus = 0x2C;
  static constexpr unsigned kIrq = 30;
  static constexpr uint8_t kIrqPriority = 10;
  static constexpr uint64_t kClockHz = 325000000;

  explicit TimerImplWatchdog(Handler handler);
  ~TimerImplWatchdog() override;
  TimerImplWatchdog(const TimerImplWatchdog&) = delete;
  TimerImplWatchdog& operator=(const TimerImplWatchdog&) = delete;

  bool start() override;
  bool stop() override;
  bool setPeriod(int64_t periodNs) override;
  int64_t remaining() override;
  bool isRunning() override;
  bool setMode(int32_t mode) override;
  void ack() override;

  uint32_t loadValue() const { return load_; }

 private:
  static void interrupt(void* self);
  uint32_t in(uint32_t reg) const;
  void out(uint32_t reg, uint32_t value) const;

  Handler handler_;
  uint32_t base_ = kPrivateTimerBase;
  uint32_t load_ = 0;
  uint64_t clockHz_ = kClockHz;
};

}  // namespace cal
