// The record of cache maintenance calls made through the board support, in call order.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

enum class CacheOpKind {
  DFlushRange,       // write back and invalidate data lines of a range
  DInvalidateRange,  // drop data lines of a range without writing back
  DStoreRange,       // write back data lines of a range, keep them valid
  DFlushAll,
  DInvalidateAll,
  IInvalidateRange,
  IInvalidateAll,
};

struct CacheOp {
  CacheOpKind kind;
  uint32_t address;
  uint32_t length;
  bool operator==(const CacheOp& o) const {
    return kind == o.kind && address == o.address && length == o.length;
  }
};

void record_cache_op(CacheOpKind kind, uint32_t address, uint32_t length);
// A copy of the record so far.
std::vector<CacheOp> cache_ops();
void clear_cache_ops();

}  // namespace sim
