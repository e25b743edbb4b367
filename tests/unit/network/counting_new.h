// Counts heap allocations the card program's code makes on the calling thread while counting is on.
#pragma once

namespace counting_new {
void start();
// The number of allocations since start().
unsigned stop();
}  // namespace counting_new
