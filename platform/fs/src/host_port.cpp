// The kit's port for host programs (tools, kit tests): host threads, console on stdout.
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "xfs/xfs.h"
#include "xfs/xfs_port.h"

namespace xfs_port {
namespace {
// Builds each semaphore from a counter guarded by a mutex, with a condition variable to sleep on.
// The count starts at 1, so a new semaphore is free and works as a lock. A null handle prints an
// error code and aborts the program.
struct Sem {
  std::mutex m;
  std::condition_variable cv;
  int count = 1;
};
}  // namespace

SemHandle semCreate(const char *) { return new Sem; }

void semDelete(SemHandle *sem) {
  if (!sem || !*sem) TargetXFSError(2004, 0);
  delete static_cast<Sem *>(*sem);
  *sem = nullptr;
}

int semPend(SemHandle sem, int wait) {
  if (!sem) TargetXFSError(5004, 0);
  auto *s = static_cast<Sem *>(sem);
  std::unique_lock<std::mutex> lock(s->m);
  // With wait 0 an empty count gives up at once; otherwise the predicate rechecks the count after
  // each wake, which covers spurious ones.
  if (wait == 0 && s->count == 0) return -1;
  s->cv.wait(lock, [s] { return s->count > 0; });
  --s->count;
  return 0;
}

void semPost(SemHandle sem) {
  if (!sem) TargetXFSError(3003, 0);
  auto *s = static_cast<Sem *>(sem);
  {
    std::lock_guard<std::mutex> lock(s->m);
    ++s->count;
  }
  s->cv.notify_one();
}

}  // namespace xfs_port

extern "C" void TargetXFSPrintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
}

extern "C" void TargetXFSError(long code, long arg) {
  std::fprintf(stderr, "\nTargetXFSError: %ld, (%ld, %ld)\n", code, arg, 0L);
  std::abort();
}
