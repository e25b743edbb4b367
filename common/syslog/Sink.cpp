/*
 * Moves log lines from writers to a reader through a fixed set of slots. A slot is claimed from
 * free_, queued on filled_ by commit(), read by getLine() or getLineRaw() and then released to
 * free_. Commits also wake the listener, which is not called again until the reader acknowledges.
 */
#include "common/syslog/Sink.h"

#include <stdexcept>

namespace cc::syslog {

SyslogNotifier& SyslogNotifier::setListener(std::function<void()> listener) {
  std::atomic_store(&listener_, std::make_shared<const std::function<void()>>(std::move(listener)));
  armed_.store(true);
  return *this;
}

void SyslogNotifier::DoWakeupCall() {
  if (busy_.exchange(true)) return;
  if (armed_.load() && !stopped_.load()) {
    // Busy stays set until the listener acknowledges, so a burst makes one call.
    const auto listener = std::atomic_load(&listener_);
    if (listener && *listener) {
      (*listener)();
      return;
    }
  }
  busy_.store(false);
}

void SyslogNotifier::acknowledge() {
  busy_.store(false);
  // Checked after busy_ is cleared: a line committed while it was set made no call of its own and
  // would otherwise wait unnoticed.
  if (reader_.hasLines()) DoWakeupCall();
}

Sink::Sink() : notifier_(*this) {
  for (uint16_t i = 0; i < kSlots; ++i) slots_.emplace_back(kTextReserve, kNameReserve);
  for (uint16_t i = kSlots; i-- > 0;) free_.push(i);
}

LineRecord* Sink::claim(uint16_t& index) {
  uint32_t free = 0;
  if (!free_.pop(free)) {
    // With no slot free the line is counted as dropped; the writer does not wait.
    dropped_.fetch_add(1);
    return nullptr;
  }
  index = static_cast<uint16_t>(free);
  return &slots_[index];
}

void Sink::commit(uint16_t index) {
  // Queued before the wake-up, so the listener can already find the line.
  filled_.push(index);
  notifier_.DoWakeupCall();
}

void Sink::release(uint16_t index) {
  // Reset before the push, since another thread may claim the slot as soon as it is on the list.
  slots_[index].reset();
  free_.push(index);
}

SyslogLine Sink::getLine() {
  uint16_t index = 0;
  if (!filled_.pop(index)) return SyslogLine();
  const LogMsg& msg = slots_[index].msg;
  // Built before release(), which clears the slot's message.
  SyslogLine line{msg.name, msg.level, msg.time, msg.text};
  release(index);
  return line;
}

bool Sink::getLineRaw(const std::function<void(const LogMsg&)>& fn) {
  uint16_t index = 0;
  if (!filled_.pop(index)) return false;
  try {
    if (!fn) throw std::bad_function_call();
    fn(slots_[index].msg);
  } catch (...) {
    // The slot goes back to the pool whatever the reader did, or it would be lost for good.
    release(index);
    throw;
  }
  release(index);
  return true;
}

}  // namespace cc::syslog
