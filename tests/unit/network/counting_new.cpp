#include "counting_new.h"

#include <cstdlib>
#include <new>

#include "sim/core.h"

namespace {
thread_local bool counting = false;
thread_local unsigned allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  // The simulated board's own bookkeeping (the cache record) is not the card program's.
  if (counting && !sim::detail::in_device_code()) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace counting_new {
void start() {
  allocations = 0;
  counting = true;
}
unsigned stop() {
  counting = false;
  return allocations;
}
}  // namespace counting_new
