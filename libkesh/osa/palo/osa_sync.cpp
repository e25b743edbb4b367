/*
 * Maps the library's sleeps and mutexes onto the platform kernel. A mutex object makes its kernel
 * mutex at the first lock after the scheduler has started. A critical section instead works on a
 * handle that must already exist, and holds it for its scope.
 */
#include "kesh/osa_process.h"

#include <exception>

#include "kesh/error.h"

#include "cal/kernel/CalKernel.h"
#include "os.h"

void osa_sleep_ms(unsigned ms) {
  threadSleep(ms);
}

void osa_sleep_us(unsigned us) {
  // The kernel sleeps in whole milliseconds: 300 us becomes 1 ms and 2500 us becomes 2 ms.
  threadSleep(us >= 1000 ? us / 1000 : 1);
}

namespace kesh {

namespace {
void require_mutex(void* m) {
  if (!m) KESH_FAIL("Invalid null mutex");
}
}  // namespace

int osa_mutex_create(void** out) {
  MutexHandle handle = nullptr;
  const CalError rc = out ? mutexCreate(&handle, "OSA_MUTEX") : CAL_ERR_INVALID;
  if (rc != CAL_OK) KESH_FAIL("Cannot create mutex, cal error %d", static_cast<int>(rc));
  *out = handle;
  return static_cast<int>(rc);
}

int osa_mutex_discard(void* m) {
  require_mutex(m);
  return static_cast<int>(mutexDelete(static_cast<MutexHandle>(m)));
}

int osa_mutex_lock(void* m) {
  require_mutex(m);
  return static_cast<int>(mutexLock(static_cast<MutexHandle>(m)));
}

int osa_mutex_unlock(void* m) {
  require_mutex(m);
  return static_cast<int>(mutexUnlock(static_cast<MutexHandle>(m)));
}

}  // namespace kesh

namespace kesh {

bool mutex::lock() {
  // Before the scheduler runs nothing is locked and the result is false.
  if (OSRunning != OS_STATE_OS_RUNNING) return false;
  void* handle = m_handle.load();
  if (!handle) {
    void* made = nullptr;
    osa_mutex_create(&made);
    // If another task was first, the failed exchange puts that task's mutex into handle, so both
    // tasks lock the same one.
    if (m_handle.compare_exchange_strong(handle, made)) {
      handle = made;
    } else {
      osa_mutex_discard(made);  // another task made it first
    }
  }
  return osa_mutex_lock(handle) == 0;
}

void mutex::unlock() {
  if (void* handle = m_handle.load()) osa_mutex_unlock(handle);
}

critical_section::critical_section(void** m) : m_mutex(m) {
  if (!m) KESH_FAIL("Cannot init critical section on null pointer");
  osa_mutex_lock(*m);
}

critical_section::~critical_section() {
  // A destructor must not let an exception out, so a failed unlock is logged.
  try {
    osa_mutex_unlock(*m_mutex);
  } catch (const std::exception& e) {
    KESH_LOG(LOG_ERROR, "critical section unlock failed: %s", e.what());
  }
}

}  // namespace kesh
