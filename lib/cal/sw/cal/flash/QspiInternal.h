// Shared inside the flash driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cal/flash/QspiNor.h"

namespace cal::flash::detail {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal(long code, long argument);

// Gives the controller lock back at every nesting level (before a writer blocks for good).
void releaseAll(QspiDevice& dev);

// One chip transaction of n bytes from dev.tx into dev.rx (small ones through the byte registers).
int exchange(QspiDevice& dev, size_t n);

}  // namespace cal::flash::detail
