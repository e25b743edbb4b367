// Loggers and the lines they hand out. A line collects text through an ostream and is committed
// when its LineLogger goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace cc::syslog {

// 0 to 8 are line levels (8 most severe); a line passes when its level is at least the logger's.
using Level = unsigned int;
constexpr Level kLevelNone = 9;           // a logger that lets nothing pass; an empty sink slot
constexpr Level kLevelNotConfigured = 10;  // settings know no level for a name

using TimeProvider = std::chrono::microseconds (*)();

// Default time stamps are sequence numbers: 0, 1, 2, ... (reset by every new registry).
std::chrono::microseconds nextLogTimestamp();
void resetLogTimestamp();

struct LogMsg {
  Level level = kLevelNone;
  std::string name;
  std::chrono::microseconds time{0};
  std::string text;
};

// Appends to one string up to a fixed limit and never grows it past that: an over-long line is cut
// without an error and without allocating.
class streambuf_trunc_string : public std::streambuf {
 public:
  streambuf_trunc_string(std::string& target, std::size_t limit) : target_(&target), limit_(limit) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::string* target_;
  std::size_t limit_;
};

// One line's storage: a sink slot, or a private heap record of a callback line.
struct LineRecord {
  explicit LineRecord(std::size_t textLimit, std::size_t nameLimit = 0);
  LineRecord(const LineRecord&) = delete;
  LineRecord& operator=(const LineRecord&) = delete;

  // Back to the empty state: no text, level 9, time 0, stream flags and format as new.
  void reset();

  LogMsg msg;
  streambuf_trunc_string buf;
  std::ostream stream;
  std::size_t textLimit;
  std::size_t nameLimit;
};

class Sink;
using LineCallback = std::function<void(const std::string&)>;

// One line being written. Move-only: a line is committed exactly once, by the last owner.
class LineLogger {
 public:
  LineLogger() noexcept = default;
  LineLogger(LineRecord* slot, uint16_t index, std::shared_ptr<Sink> sink) noexcept;
  LineLogger(std::unique_ptr<LineRecord> record, std::shared_ptr<const LineCallback> callback) noexcept;
  LineLogger(LineLogger&& other) noexcept;
  LineLogger& operator=(LineLogger&& other) noexcept;
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;
  ~LineLogger();

  bool live() const noexcept { return record_ != nullptr; }

  template <class T>
  LineLogger& operator<<(const T& value) {
    if (record_ != nullptr) record_->stream << value;
    return *this;
  }
  LineLogger& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (record_ != nullptr) manip(record_->stream);
    return *this;
  }
  LineLogger& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    if (record_ != nullptr) manip(record_->stream);
    return *this;
  }

 private:
  void commit() noexcept;

  LineRecord* record_ = nullptr;
  uint16_t index_ = 0;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const LineCallback> callback_;
};

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual Level getLevel() const = 0;
  virtual std::size_t maxLineLength() const = 0;
  virtual void setTimeProvider(TimeProvider provider) = 0;
  virtual const std::string& name() const = 0;
  virtual LineLogger log0() { return logAt(0); }
  virtual LineLogger log1() { return logAt(1); }
  virtual LineLogger log2() { return logAt(2); }
  virtual LineLogger log3() { return logAt(3); }
  virtual LineLogger log4() { return logAt(4); }
  virtual LineLogger log5() { return logAt(5); }
  virtual LineLogger log6() { return logAt(6); }
  virtual LineLogger log7() { return logAt(7); }
  virtual LineLogger log8() { return logAt(8); }
  virtual LineLogger logAt(Level level) = 0;
  virtual void setLevel(Level level) = 0;
};

}  // namespace cc::syslog
