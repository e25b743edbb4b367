// The library's view of the platform's clock.
#pragma once

#include <cstdint>

// Milliseconds since the processor's global timer started.
uint64_t osa_clock_ms();
// The global timer's count itself: on a real card its low bits differ from boot to boot.
uint64_t osa_clock_ticks();
