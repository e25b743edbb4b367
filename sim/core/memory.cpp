/*
 * Maps the on-chip memory and DDR ranges at their fixed addresses, answers whether a span lies
 * inside one of them, and resets their contents. clear_memory maps first, so it needs no earlier
 * call.
 */
#include "sim/memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace sim {
namespace {

struct Range {
  uint32_t base;
  uint32_t end;
  const char* name;
};
constexpr Range kRanges[] = {{kOcmBase, kOcmEnd, "on-chip memory"}, {kDdrBase, kDdrEnd, "DDR"}};

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

void map_range(const Range& r) {
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(r.base));
  const size_t size = r.end - r.base;
  // The flag refuses to replace an existing mapping. Kernels that do not know it treat the address
  // as a hint, so the result is compared with want and not only with MAP_FAILED.
  void* got = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE,
                   -1, 0);
  if (got != want) {
    std::fprintf(stderr,
                 "sim: cannot map the card's %s at 0x%08" PRIx32 "-0x%08" PRIx32 " in this process (%s); "
                 "check vm.mmap_min_addr and that nothing else lives there\n",
                 r.name, r.base, r.end - 1, got == MAP_FAILED ? std::strerror(errno) : "placed elsewhere");
    std::exit(70);
  }
}

}  // namespace

void map_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Range& r : kRanges) map_range(r);
  });
}

bool is_ram(uint32_t address, uint32_t size) {
  // Summed in 64 bits: 0x00100000 with size 0xFFFFFFFF would wrap to 0x000FFFFF in 32 bits and
  // pass as DDR.
  const uint64_t end = uint64_t{address} + size;
  for (const Range& r : kRanges) {
    if (address >= r.base && end <= r.end) return true;
  }
  return false;
}

void clear_memory() {
  map_memory();
  for (const Range& r : kRanges) {
    // Private anonymous pages dropped this way read as zero when next touched, and the mapping
    // itself stays.
    madvise(reinterpret_cast<void*>(static_cast<uintptr_t>(r.base)), r.end - r.base, MADV_DONTNEED);
  }
}

}  // namespace sim
