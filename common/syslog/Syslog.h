// The registry of named loggers over one shared sink.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/syslog/ILogger.h"
#include "common/syslog/Sink.h"

namespace cc::syslog {

// A named logger of the registry; writes into the sink's slots.
class Logger : public ILogger {
 public:
  Logger(std::string name, std::shared_ptr<Sink> sink, TimeProvider provider, Level level);

  // Relaxed order is enough because the level is a lone filter value; no other data is published
  // through it.
  Level getLevel() const override { return level_.load(std::memory_order_relaxed); }
  // The text capacity of one slot, or 0 for a logger without a sink, whose lines go nowhere.
  std::size_t maxLineLength() const override { return sink_ ? Sink::kTextReserve : 0; }
  void setTimeProvider(TimeProvider provider) override { timeProvider_.store(provider); }
  const std::string& name() const override { return name_; }
  LineLogger logAt(Level level) override;
  void setLevel(Level level) override { level_.store(level, std::memory_order_relaxed); }

 private:
  std::string name_;
  // Shared ownership: a logger that outlives the registry still has a sink to write into.
  std::shared_ptr<Sink> sink_;
  std::atomic<Level> level_;
  // Atomic because the registry may replace the provider while another task is inside logAt.
  std::atomic<TimeProvider> timeProvider_;
};

// Where levels per name come from. The registry asks getLevel on each getLogger call, including
// those made in its constructor before start, so an implementation has to answer before it is
// started.
class ISyslogSettings {
 public:
  virtual ~ISyslogSettings() = default;
  // May answer kLevelNotConfigured, in which case a new logger keeps the level it was built with.
  virtual Level getLevel(const std::string& name) = 0;
  virtual void storeLevel(const std::string& name, Level level) = 0;
  virtual void setLogger(std::shared_ptr<ILogger> logger) = 0;
  virtual void start() = 0;
};

// Answers one level for every name and keeps nothing.
class DummySyslogSettings : public ISyslogSettings {
 public:
  explicit DummySyslogSettings(Level level = 0) : level_(level) {}
  Level getLevel(const std::string&) override { return level_; }
  void storeLevel(const std::string&, Level) override {}
  void setLogger(std::shared_ptr<ILogger>) override {}
  void start() override {}

 private:
  Level level_;
};

class ISyslog {
 public:
  virtual ~ISyslog() = default;
  virtual std::shared_ptr<ILogger> getLogger(const std::string& name) = 0;
  virtual std::shared_ptr<ILogger> getLoggerOrNull(const std::string& name) = 0;
  virtual std::shared_ptr<ILogger> getLogger() = 0;
  virtual void forEachLogger(const std::function<void(const std::shared_ptr<ILogger>&)>& fn) = 0;
  virtual void setTimeProvider(TimeProvider provider) = 0;
  // A borrowed pointer; the sink behind it is owned jointly by the registry and its loggers.
  virtual ISyslogReader* getReader() = 0;
  virtual void setLevel(Level level) = 0;
  // True when at least one live logger has the name; otherwise nothing is changed or stored, even
  // with store set.
  virtual bool setLevelToLogger(const std::string& name, Level level, bool store) = 0;
  virtual void setDefaultLevel(Level level) = 0;
  virtual Level getConfiguredLevel(const std::string& name) = 0;
  virtual Level getDefaultLevel() = 0;
};

class Syslog : public ISyslog {
 public:
  // Counts table entries, not loggers ever made: entries of expired loggers are reclaimed on the
  // next getLogger that has to create one.
  static constexpr std::size_t kMaxLoggers = 500;

  explicit Syslog(std::unique_ptr<ISyslogSettings> settings);
  Syslog(const Syslog&) = delete;
  Syslog& operator=(const Syslog&) = delete;

  std::shared_ptr<ILogger> getLogger(const std::string& name) override;
  std::shared_ptr<ILogger> getLoggerOrNull(const std::string& name) override;
  std::shared_ptr<ILogger> getLogger() override { return global_; }
  void forEachLogger(const std::function<void(const std::shared_ptr<ILogger>&)>& fn) override;
  void setTimeProvider(TimeProvider provider) override;
  ISyslogReader* getReader() override { return sink_.get(); }
  void setLevel(Level level) override;
  bool setLevelToLogger(const std::string& name, Level level, bool store) override;
  void setDefaultLevel(Level level) override;
  Level getConfiguredLevel(const std::string& name) override { return settings_->getLevel(name); }
  Level getDefaultLevel() override { return defaultLevel_; }

 private:
  // An entry goes from free to claimed to valid and back. Only the task whose exchange turned
  // claimed from 0 to 1 may write the pointer and raise valid.
  struct Entry {
    std::atomic<uint8_t> claimed{0};
    std::atomic<uint8_t> valid{0};
    // Replaced by a claiming task while others look entries up: reached only through the atomic
    // shared-pointer functions.
    std::shared_ptr<const std::weak_ptr<ILogger>> logger;
  };

  // The live logger of a valid entry, or null.
  static std::shared_ptr<ILogger> live(const Entry& entry);
  // Frees entries that are valid but whose logger has expired; an entry claimed and not yet valid
  // is left to its claimer.
  void cleanUp();

  std::array<Entry, kMaxLoggers> table_;
  std::atomic<uint8_t> cleaning_{0};
  std::shared_ptr<Sink> sink_;
  // A strong reference, so the global logger's entry does not expire while the registry lives.
  std::shared_ptr<ILogger> global_;
  std::atomic<TimeProvider> timeProvider_;
  Level defaultLevel_ = 4;
  // Declared last, so it is destroyed first, while the sink and the global logger still exist.
  std::unique_ptr<ISyslogSettings> settings_;
};

}  // namespace cc::syslog
