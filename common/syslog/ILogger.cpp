/*
 * Carries a log line from its first character to its hand-over. Text streamed into a LineLogger
 * runs through the record's ostream and a truncating buffer into msg.text. When the LineLogger is
 * destroyed or assigned over, commit() passes the record on: a line with a sink gives back its
 * slot index, while a line with a callback prints its text and frees its own heap record.
 */
#include "common/syslog/ILogger.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/syslog/Sink.h"

namespace cc::syslog {

namespace {
std::atomic<uint32_t> timestampCounter{0};
}

std::chrono::microseconds nextLogTimestamp() { return std::chrono::microseconds(timestampCounter.fetch_add(1)); }

void resetLogTimestamp() { timestampCounter.store(0); }

streambuf_trunc_string::int_type streambuf_trunc_string::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  // Reporting eof puts the stream into an error state, so later inserts into this line are skipped
  // until reset() clears it.
  if (target_->size() >= limit_) return traits_type::eof();
  target_->push_back(traits_type::to_char_type(ch));
  return ch;
}

std::streamsize streambuf_trunc_string::xsputn(const char* s, std::streamsize n) {
  const std::size_t room = target_->size() < limit_ ? limit_ - target_->size() : 0;
  // With a limit of 10 and 8 characters stored, a write of 5 keeps 2 and returns 2; a negative
  // count is taken as 0.
  const std::size_t take = std::min(room, static_cast<std::size_t>(std::max<std::streamsize>(n, 0)));
  target_->append(s, take);
  return static_cast<std::streamsize>(take);
}

LineRecord::LineRecord(std::size_t textLimit_, std::size_t nameLimit_)
    : buf(msg.text, textLimit_), stream(&buf), textLimit(textLimit_), nameLimit(nameLimit_) {
  reset();
}

void LineRecord::reset() {
  msg.level = kLevelNone;
  msg.name.clear();
  msg.time = std::chrono::microseconds(0);
  msg.text.clear();
  msg.name.reserve(nameLimit);
  // Reserving the full limit here lets the text grow to it without allocating while the line is
  // being written.
  msg.text.reserve(textLimit);
  stream.clear();
  stream.flags(std::ios_base::skipws | std::ios_base::dec);
  stream.precision(6);
  stream.width(0);
  stream.fill(' ');
}

LineLogger::LineLogger(LineRecord* slot, uint16_t index, std::shared_ptr<Sink> sink) noexcept
    : record_(slot), index_(index), sink_(std::move(sink)) {}

LineLogger::LineLogger(std::unique_ptr<LineRecord> record, std::shared_ptr<const LineCallback> callback) noexcept
    : record_(record.release()), callback_(std::move(callback)) {}

LineLogger::LineLogger(LineLogger&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)),
      index_(other.index_),
      sink_(std::move(other.sink_)),
      callback_(std::move(other.callback_)) {}

LineLogger& LineLogger::operator=(LineLogger&& other) noexcept {
  if (this != &other) {
    // The line held so far is finished first; overwriting record_ would lose it.
    commit();
    record_ = std::exchange(other.record_, nullptr);
    index_ = other.index_;
    sink_ = std::move(other.sink_);
    callback_ = std::move(other.callback_);
  }
  return *this;
}

LineLogger::~LineLogger() { commit(); }

void LineLogger::commit() noexcept {
  // Emptying record_ first makes a repeated commit, or one on a moved-from line, do nothing.
  LineRecord* record = std::exchange(record_, nullptr);
  if (record == nullptr) return;
  if (sink_) {
    sink_->commit(index_);
    sink_.reset();
    return;
  }
  // A printer that fails must not take the logging task down; the line has nowhere else to go.
  try {
    if (callback_ && *callback_) (*callback_)(std::string(record->msg.text));
  } catch (...) {
  }
  delete record;
  callback_.reset();
}

}  // namespace cc::syslog
