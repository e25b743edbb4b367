// The end of a worker thread that signals its semaphore when its loop ends: the owner waits a
// bounded time for that, then deletes both, the thread by force, so that a thread stuck in a call
// cannot hold its owner.
#pragma once

#include <cstdint>

#include "cal/kernel/CalKernel.h"

namespace quarn {

// `object` names the owner in the log ("<object> semaphore not signaled"); a null thread was
// never started and is not waited for.
void endWorkerThread(const char* object, SemaphoreHandle semaphore, ThreadHandle thread, uint32_t waitMs);

}  // namespace quarn
