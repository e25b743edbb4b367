// Lock-free hand-out of the slot numbers of a fixed pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/lockfree/queue.hpp>

namespace cc::syslog {
class ILogger;
}

namespace fieldbus::common::util {

class PoolIndexer {
 public:
  // Throws std::runtime_error for count >= 65535: the queue needs count + 1 nodes and its
  // tagged 16-bit node indices address at most 65535.
  PoolIndexer(std::string name, unsigned count, std::shared_ptr<cc::syslog::ILogger> logger);
  virtual ~PoolIndexer();

  PoolIndexer(const PoolIndexer&) = delete;
  PoolIndexer& operator=(const PoolIndexer&) = delete;

  // The oldest free index; second is false when none is free.
  std::pair<unsigned, bool> acquireIndex();

  // Gives a taken index back. An index that is not taken (never acquired, already released or out
  // of range) is refused and logged, so it can never be handed to two owners.
  bool releaseIndex(unsigned index);

  void setLogger(std::shared_ptr<cc::syslog::ILogger> logger);

  const std::string& name() const { return name_; }
  unsigned count() const { return count_; }
  int32_t inUse() const { return inUse_.load(); }
  uint32_t maxInUse() const { return maxInUse_.load(std::memory_order_relaxed); }

 protected:
  const std::shared_ptr<cc::syslog::ILogger>& logger() const { return logger_; }
  // One line on the owner's logger (if any) for a give-back that was refused.
  void logRefusedRelease(unsigned long index, const char* why) const;

 private:
  std::string name_;
  unsigned count_;
  boost::lockfree::queue<unsigned, boost::lockfree::fixed_sized<true>> freeIndices_;
  std::atomic<int32_t> inUse_{0};
  std::atomic<uint32_t> maxInUse_{0};
  std::shared_ptr<cc::syslog::ILogger> logger_;
  // One flag per index: set while a taker holds it.
  std::unique_ptr<std::atomic<bool>[]> taken_;
};

}  // namespace fieldbus::common::util
