/*
 * Makes the console logger's lines and supplies the program-wide logger instances. Each line takes
 * its own reference to the current callback, so replacing the callback leaves lines already begun
 * with the old one.
 */
#include "common/syslog/Loggers.h"

namespace cc::syslog {

CallbackLogger::CallbackLogger() : name_("CallbackLogger"), level_(4), timeProvider_(nextLogTimestamp) {}

void CallbackLogger::setCallback(LineCallback callback) {
  std::shared_ptr<const LineCallback> next;
  // An empty callback is stored as null, which makes logAt() return lines that ignore what is
  // streamed into them.
  if (callback) next = std::make_shared<const LineCallback>(std::move(callback));
  std::atomic_store(&callback_, std::move(next));
}

LineLogger CallbackLogger::logAt(Level level) {
  if (level < getLevel()) return LineLogger();
  std::shared_ptr<const LineCallback> callback = std::atomic_load(&callback_);
  if (!callback) return LineLogger();
  return LineLogger(std::make_unique<LineRecord>(kLineLimit), std::move(callback));
}

const std::string& NullLogger::name() const {
  // Never freed, so the returned reference stays valid during program exit.
  static const auto* name = new std::string("NullLogger");
  return *name;
}

// Never destroyed: tasks on host threads may still log while the program exits.
CallbackLogger& consoleLogger() {
  static auto* logger = new CallbackLogger;
  return *logger;
}

NullLogger& nullLogger() {
  static auto* logger = new NullLogger;
  return *logger;
}

}  // namespace cc::syslog
