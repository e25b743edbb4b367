// The shared pool of line slots that registry loggers write into, and its reader side.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <deque>

#include "common/lockfree/BoundedQueue.h"
#include "common/lockfree/IndexStack.h"

#include "common/syslog/ILogger.h"

namespace cc {

class ITemporalNotifier {
 public:
  virtual ~ITemporalNotifier() = default;
  virtual ITemporalNotifier& setListener(std::function<void()> listener) = 0;
  virtual void acknowledge() = 0;
  virtual void stop() = 0;
};

}  // namespace cc

namespace cc::syslog {

struct SyslogLine {
  std::string name;
  Level level = 0;
  std::chrono::microseconds time{0};
  std::string text;
};

class ISyslogReader;

// Wakes a listener when lines arrive; a burst of lines makes one call until it is acknowledged.
class SyslogNotifier : public ITemporalNotifier {
 public:
  explicit SyslogNotifier(ISyslogReader& reader) : reader_(reader) {}

  SyslogNotifier& setListener(std::function<void()> listener) override;
  void acknowledge() override;
  void stop() override { stopped_.store(true); }

  // Called for every committed line.
  void DoWakeupCall();

 private:
  ISyslogReader& reader_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<const std::function<void()>> listener_;  // atomic free functions
};

class ISyslogReader {
 public:
  virtual ~ISyslogReader() = default;
  virtual bool hasLines() = 0;
  virtual SyslogLine getLine() = 0;
  virtual bool getLineRaw(const std::function<void(const LogMsg&)>& fn) = 0;
  virtual uint16_t takeDroppedCount() = 0;
  virtual SyslogNotifier& notifier() = 0;
};

class Sink : public ISyslogReader {
 public:
  static constexpr uint16_t kSlots = 200;
  static constexpr std::size_t kTextReserve = 132;
  static constexpr std::size_t kNameReserve = 60;

  Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool hasLines() override { return !filled_.empty(); }
  SyslogLine getLine() override;
  bool getLineRaw(const std::function<void(const LogMsg&)>& fn) override;
  uint16_t takeDroppedCount() override { return dropped_.exchange(0); }
  SyslogNotifier& notifier() override { return notifier_; }

  // Writer side, used by the loggers and their lines.
  LineRecord* claim(uint16_t& index);  // null when every slot is taken; the line is counted as dropped
  void commit(uint16_t index);

 private:
  void release(uint16_t index);

  cc::lockfree::IndexStack free_{kSlots};
  cc::lockfree::BoundedQueue<uint16_t> filled_{kSlots};  // in commit order
  std::deque<LineRecord> slots_;  // records refer to themselves: made in place, never moved
  std::atomic<uint16_t> dropped_{0};
  SyslogNotifier notifier_;
};

}  // namespace cc::syslog
