// The bounded end of a worker thread: wait for its last signal, then delete semaphore and thread.
#include "worker_thread.h"

#include "console.h"

namespace quarn {

void endWorkerThread(const char* object, SemaphoreHandle semaphore, ThreadHandle thread, uint32_t waitMs) {
  if (thread && semaphoreWait(semaphore, waitMs) == CAL_ERR_TIMEOUT)
    logWithPrefix(kPrefix, "%s semaphore not signaled", object);
  const CalError deleted = semaphoreDelete(semaphore);
  if (deleted != CAL_OK) logWithPrefix(kPrefix, "failed to delete semaphore %d", int(deleted));
  if (thread) {
    const CalError killed = threadDelete(thread, true);
    if (killed != CAL_OK) logWithPrefix(kPrefix, "failed to kill thread %d", int(killed));
  }
  logWithPrefix(kPrefix, "%s object destroyed", object);
}

}  // namespace quarn
