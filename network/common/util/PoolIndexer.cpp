/*
 * Hands out slot numbers below count from a lock-free queue of free indices and takes them back.
 * Acquiring pops an index, flags it as taken and updates the usage counters; releasing clears the
 * flag, counts down and pushes the index last. The flags decide whether a release is accepted, and
 * refusals are logged without letting an exception escape.
 */
#include "network/common/util/PoolIndexer.h"

#include "common/syslog/ILogger.h"

namespace fieldbus::common::util {

PoolIndexer::PoolIndexer(std::string name, unsigned count, std::shared_ptr<cc::syslog::ILogger> logger)
    : name_(std::move(name)),
      count_(count),
      freeIndices_(count),
      logger_(std::move(logger)),
      taken_(new std::atomic<bool>[count]) {
  for (unsigned i = 0; i < count; ++i) {
    taken_[i].store(false, std::memory_order_relaxed);
    freeIndices_.bounded_push(i);
  }
}

PoolIndexer::~PoolIndexer() {
  logger_.reset();
}

std::pair<unsigned, bool> PoolIndexer::acquireIndex() {
  unsigned index = 0;
  if (!freeIndices_.pop(index)) return {0, false};
  taken_[index].store(true, std::memory_order_relaxed);
  const uint32_t now = static_cast<uint32_t>(inUse_.fetch_add(1) + 1);
  uint32_t seen = maxInUse_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this peak, or a higher one from another
  // thread, is stored.
  while (seen < now && !maxInUse_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return {index, true};
}

bool PoolIndexer::releaseIndex(unsigned index) {
  if (index >= count_) {
    logRefusedRelease(index, "out of range");
    return false;
  }
  // The atomic exchange lets just one of two simultaneous releases of the same index succeed.
  if (!taken_[index].exchange(false)) {
    logRefusedRelease(index, "not in use");
    return false;
  }
  // Count down before the index is visible to takers, so that in use never exceeds count.
  inUse_.fetch_sub(1);
  freeIndices_.bounded_push(index);
  return true;
}

void PoolIndexer::logRefusedRelease(unsigned long index, const char* why) const {
  if (!logger_) return;
  try {
    logger_->log5() << "Pool " << name_ << ": release of index " << index << " refused, " << why;
  } catch (...) {
    // Called from packet deleters, which must not throw.
  }
}

void PoolIndexer::setLogger(std::shared_ptr<cc::syslog::ILogger> logger) {
  logger_ = std::move(logger);
}

}  // namespace fieldbus::common::util
