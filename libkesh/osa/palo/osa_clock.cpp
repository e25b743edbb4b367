#include "kesh/osa.h"

#include "cal/kernel/CalKernel.h"

uint64_t osa_clock_ms() {
  const uint64_t per_ms = timeGetCounterFrequency() / 1000;
  return per_ms ? timeGetCounter() / per_ms : 0;
}

uint64_t osa_clock_ticks() { return timeGetCounter(); }
