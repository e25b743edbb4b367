/*
 * Keeps one mutex-guarded list of cache maintenance calls for the whole process; readers get a
 * copy, so recording can go on while they look at it.
 */
#include "sim/cache.h"

#include <mutex>

#include "sim/core.h"

namespace sim {
namespace {
std::mutex g_mutex;
std::vector<CacheOp> g_ops;
}  // namespace

void record_cache_op(CacheOpKind kind, uint32_t address, uint32_t length) {
  detail::DeviceScope scope;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ops.push_back(CacheOp{kind, address, length});
}

std::vector<CacheOp> cache_ops() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ops;
}

void clear_cache_ops() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ops.clear();
}

}  // namespace sim
