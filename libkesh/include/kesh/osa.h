// The library's view of the platform's clock.
#pragma once

#include <cstdint>

// Milliseconds since the processor's global timer started.
uint64_t osa_clock_ms();
