#include "kesh/osa.h"

#ifdef KESH_HAVE_CAL_KERNEL
#include "cal/kernel/CalKernel.h"

uint64_t osa_clock_ms() {
  const uint64_t per_ms = timeGetCounterFrequency() / 1000;
  return per_ms ? timeGetCounter() / per_ms : 0;
}
#else
#include <chrono>

// A build without the kernel layer counts from the first call.
uint64_t osa_clock_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}
#endif
