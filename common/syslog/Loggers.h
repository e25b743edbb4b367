// The console logger (whole lines handed to a printer) and the logger that drops everything.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/syslog/ILogger.h"

namespace cc::syslog {

class CallbackLogger : public ILogger {
 public:
  static constexpr std::size_t kLineLimit = 1000;

  CallbackLogger();

  Level getLevel() const override { return level_.load(std::memory_order_relaxed); }
  std::size_t maxLineLength() const override { return kLineLimit; }
  void setTimeProvider(TimeProvider provider) override { timeProvider_.store(provider, std::memory_order_relaxed); }
  const std::string& name() const override { return name_; }
  LineLogger logAt(Level level) override;
  void setLevel(Level level) override { level_.store(level, std::memory_order_relaxed); }

  // Installs the printer of finished lines (empty: lines are not made); the previous one is
  // released once no line in flight holds it any more.
  void setCallback(LineCallback callback);

 private:
  std::string name_;
  std::atomic<Level> level_;
  std::atomic<TimeProvider> timeProvider_;
  std::shared_ptr<const LineCallback> callback_;  // read and replaced with the atomic free functions
};

class NullLogger : public ILogger {
 public:
  Level getLevel() const override { return kLevelNone; }
  std::size_t maxLineLength() const override { return 0; }
  void setTimeProvider(TimeProvider) override {}
  const std::string& name() const override;
  LineLogger logAt(Level) override { return LineLogger(); }
  void setLevel(Level) override {}
};

// The program-wide instances, usable from any static initialiser.
CallbackLogger& consoleLogger();
NullLogger& nullLogger();

}  // namespace cc::syslog
