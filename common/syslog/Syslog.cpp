/*
 * Hands out named loggers and finds them again through a fixed table that holds them weakly, so an
 * entry becomes reusable once nobody owns its logger. The loggers share one sink: logAt claims a
 * slot there, stamps it and returns a line that carries the slot on. Lookups take no lock and may
 * overlap with getLogger filling an entry or cleanUp giving one back, which rests on the order in
 * which claimed, logger and valid are written.
 */
#include "common/syslog/Syslog.h"

#include <algorithm>

namespace cc::syslog {

Logger::Logger(std::string name, std::shared_ptr<Sink> sink, TimeProvider provider, Level level)
    : name_(std::move(name)), sink_(std::move(sink)), level_(level), timeProvider_(provider) {}

LineLogger Logger::logAt(Level level) {
  // A filtered level, a missing sink and a full pool all give the same empty line, and the
  // filtered case costs no slot.
  if (level < getLevel() || !sink_) return LineLogger();
  uint16_t index = 0;
  LineRecord* slot = sink_->claim(index);
  if (slot == nullptr) return LineLogger();
  // Within the reserved capacity: no allocation on the logging path.
  slot->msg.name.assign(name_, 0, std::min(name_.size(), Sink::kNameReserve));
  // Loaded once, so the null test and the call use the same pointer even if setTimeProvider runs
  // in between.
  const TimeProvider provider = timeProvider_.load();
  slot->msg.time = provider != nullptr ? provider() : std::chrono::microseconds(0);
  slot->msg.level = level;
  return LineLogger(slot, index, sink_);
}

Syslog::Syslog(std::unique_ptr<ISyslogSettings> settings)
    : sink_(std::make_shared<Sink>()), timeProvider_(nextLogTimestamp), settings_(std::move(settings)) {
  resetLogTimestamp();
  // During this call global_ is still null, which is why getLogger tests it before reporting a
  // full table.
  global_ = getLogger("glob");
  global_->setLevel(5);
  settings_->setLogger(getLogger("syslogsettings"));
  settings_->start();
}

std::shared_ptr<ILogger> Syslog::live(const Entry& entry) {
  if (entry.valid.load() == 0) return nullptr;
  const auto ref = std::atomic_load(&entry.logger);
  return ref ? ref->lock() : nullptr;
}

std::shared_ptr<ILogger> Syslog::getLoggerOrNull(const std::string& name) {
  for (const Entry& entry : table_) {
    auto logger = live(entry);
    if (logger && logger->name() == name) return logger;
  }
  return nullptr;
}

void Syslog::cleanUp() {
  // A second caller leaves at once instead of waiting for the sweep in progress.
  if (cleaning_.exchange(1) != 0) return;
  for (Entry& entry : table_) {
    if (entry.valid.load() == 0) continue;
    const auto ref = std::atomic_load(&entry.logger);
    if (ref && !ref->expired()) continue;
    // valid falls before claimed: released the other way round, the entry could be claimed anew
    // and its fresh valid flag wiped here.
    entry.valid.store(0);
    entry.claimed.store(0);
  }
  cleaning_.store(0);
}

std::shared_ptr<ILogger> Syslog::getLogger(const std::string& name) {
  const Level configured = settings_->getLevel(name);
  if (auto existing = getLoggerOrNull(name)) return existing;

  auto logger = std::make_shared<Logger>(name, sink_, timeProvider_.load(), 4);
  if (configured != kLevelNotConfigured) logger->setLevel(configured);

  cleanUp();
  for (Entry& entry : table_) {
    if (entry.claimed.exchange(1) != 0) continue;
    std::atomic_store(&entry.logger, std::make_shared<const std::weak_ptr<ILogger>>(logger));
    // Set after the pointer is stored, so a lookup that sees the flag finds this logger and not
    // the entry's previous one.
    entry.valid.store(1);
    return logger;
  }
  if (global_) {
    global_->log5() << "MAX LIMIT for no of loggers REACHED!!! '" << name << "' (out of mem). Will not be accessible!";
  }
  // The caller still gets a working logger, but no lookup or level change by the registry reaches
  // it; this level replaces a configured one.
  logger->setLevel(1);
  return logger;
}

void Syslog::forEachLogger(const std::function<void(const std::shared_ptr<ILogger>&)>& fn) {
  for (const Entry& entry : table_) {
    if (auto logger = live(entry)) fn(logger);
  }
}

void Syslog::setTimeProvider(TimeProvider provider) {
  timeProvider_.store(provider);
  forEachLogger([provider](const std::shared_ptr<ILogger>& logger) { logger->setTimeProvider(provider); });
}

void Syslog::setLevel(Level level) {
  forEachLogger([level](const std::shared_ptr<ILogger>& logger) { logger->setLevel(level); });
}

bool Syslog::setLevelToLogger(const std::string& name, Level level, bool store) {
  bool matched = false;
  forEachLogger([&](const std::shared_ptr<ILogger>& logger) {
    if (logger->name() != name) return;
    logger->setLevel(level);
    if (store) settings_->storeLevel(name, level);
    matched = true;
  });
  return matched;
}

void Syslog::setDefaultLevel(Level level) {
  if (global_) global_->setLevel(level);
}

}  // namespace cc::syslog
