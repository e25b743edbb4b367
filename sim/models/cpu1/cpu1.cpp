/*
 * Models the start of a second core without running any code: events make it look for a jump
 * address, and the first real one is recorded as its entry point. The device also backs the memory
 * window that holds one of the two jump words. Attaching resets it and routes the global event
 * handler to it, and one mutex guards memory and state.
 */
#include "sim/models/cpu1/cpu1.h"

#include <cstring>
#include <stdexcept>

#include "sim/core.h"
#include "sim/memory.h"

namespace sim::cpu1 {

namespace {
SecondCore* g_attached = nullptr;
}

SecondCore::SecondCore() : MappedDevice(kOcmHighBase, kOcmHighSize), ram_(kOcmHighSize, 0) {}

SecondCore::~SecondCore() {
  detach();
  // Another instance may have attached since, and its handler must stay.
  if (g_attached == this) {
    g_attached = nullptr;
    set_event_handler(nullptr);
  }
}

void SecondCore::onAttach() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fill(ram_.begin(), ram_.end(), 0);
  state_ = State::ResetWait;
  startedAt_ = 0;
  g_attached = this;
  set_event_handler([] {
    if (g_attached) g_attached->event();
  });
}

uint32_t SecondCore::read(uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset + width > kOcmHighSize) throw std::runtime_error("ocm high: access past the window");
  uint32_t v = 0;
  std::memcpy(&v, ram_.data() + offset, width);
  return v;
}

void SecondCore::write(uint32_t offset, uint32_t value, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset + width > kOcmHighSize) throw std::runtime_error("ocm high: access past the window");
  std::memcpy(ram_.data() + offset, &value, width);
}

void SecondCore::event() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::Started) return;  // running code does not wait for events
  uint32_t target = 0;
  // Out of reset the word comes from mapped memory, later from this window.
  if (state_ == State::ResetWait) {
    map_memory();
    std::memcpy(&target, reinterpret_cast<const void*>(static_cast<uintptr_t>(kResetJumpWord)), 4);
  } else {
    std::memcpy(&target, ram_.data() + (kBootRomJumpWord - kOcmHighBase), 4);
  }
  if (target == 0) return;  // nothing to go to: the loop waits on
  // Arriving at the wait loop is not a start; the next event reads the other jump word.
  if (target == kBootRomWaitLoop) {
    state_ = State::BootRomWait;
    return;
  }
  state_ = State::Started;
  startedAt_ = target;
}

State SecondCore::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

uint32_t SecondCore::startedAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return startedAt_;
}

}  // namespace sim::cpu1
