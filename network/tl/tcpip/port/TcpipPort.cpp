/*
 * Maps the operating system calls of the TCP/IP kit onto the kernel layer: tasks, semaphores,
 * mutexes, timers, a small named-value store and logging. Times arrive from the kit in ticks of 10
 * ms and are converted here to what the kernel layer takes. Semaphore and mutex waits share one
 * helper, pend, which picks the kind of wait and turns a kernel refusal into -1 with errno set.
 * The stored values live in memory and are gone after a restart. Messages are dropped until
 * setTcpipPortLog has supplied a logger.
 */
#include "network/tl/tcpip/port/TcpipPort.h"

#include <cerrno>
#include <cstring>
#include <locale>
#include <map>

#include "cal/kernel/CalKernel.h"
#include "cal/kernel/Timer.h"
#include "network/common/util/FieldbusUtil.h"

namespace xnet_port {

namespace {

constexpr unsigned kTicksPerSecond = 100;
// 1000 / 100 gives 10 ms, the shortest finite wait and the polling step of mutPend.
constexpr unsigned kMsPerTick = 1000 / kTicksPerSecond;
constexpr int kKitPriority = 59;
constexpr uint8_t kThreadPriority = 5;
constexpr uint32_t kThreadStack = 16384;
constexpr int kSeverityError = 1;
constexpr const char* kInstanceNameKey = "MDNS_INSTANCE_NAME";
constexpr int32_t kPeriodic = 1;  // any mode but one-shot

unsigned g_ticksPerSecond = 0;
std::shared_ptr<cc::syslog::ILogger> g_log;
std::map<std::string, std::array<uint8_t, 16>> g_addresses;
std::string g_instanceName;

void failure(const char* message, const char* name) {
  WriteLog(kSeverityError, message);
  if (name) WriteLog(kSeverityError, name);
}

// The calling task's errno for a kernel refusal of a wait.
int waitErrno(CalError e) {
  switch (e) {
    case CAL_ERR_INVALID: return EINVAL;
    case CAL_ERR_NO_MEMORY: return ENOMEM;
    // A poll that finds the object taken and a finite wait that runs out both reach the kit as
    // EAGAIN.
    case CAL_ERR_TIMEOUT: return EAGAIN;
    case CAL_ERR_KERNEL: return EIO;
    default: return -1;
  }
}

// Callers name Wait explicitly as a std::function, since their three lambdas have different types
// and deduction would fail.
template <typename Wait>
int pend(long wait, Wait forever, Wait poll, Wait timed, const char* unsupported, const char* unknown,
         const char* name) {
  CalError e;
  if (wait == kWaitForever)
    e = forever(0);
  else if (wait == 0)
    e = poll(0);
  else if (wait > 0)
    e = timed(uint32_t(wait) * kMsPerTick);  // finite waits are the kit's own time-outs
  else {
    WriteLog(kSeverityError, unsupported);
    errno = EINVAL;
    return -1;
  }
  if (e == CAL_OK) return 0;
  int err = waitErrno(e);
  // -1 marks a kernel error without a mapping: it is logged together with the object's name and
  // reported as EIO.
  if (err < 0) {
    failure(unknown, name);
    err = EIO;
  }
  errno = err;
  return -1;
}

}  // namespace

struct TimerWrapper {
  std::unique_ptr<cal::ITimer> timer;
  void (*callback)(void*) = nullptr;
  void* arg = nullptr;
};

void setTcpipPortLog(std::shared_ptr<cc::syslog::ILogger> logger) { g_log = std::move(logger); }

unsigned kernelInit() {
  g_ticksPerSecond = getOsTicksPerSecond();
  return g_ticksPerSecond;
}

unsigned getOsTicksPerSecond() { return kTicksPerSecond; }

uint64_t getOsTickCount() {
  // Counter steps per tick, worked out once on the first call: a counter of 1 MHz would give
  // 10000, so 25000 steps count as 2 ticks.
  static const uint64_t divisor = timeGetCounterFrequency() / kTicksPerSecond;
  return timeGetCounter() / divisor;
}

uint64_t getOsTickCount2() { return getOsTickCount(); }

TaskHandle taskCreate(const char* name, unsigned, int priority, void (*entry)(void*), void* arg, int mode) {
  // Just one kind of task is accepted, kit priority 59 with mode 0. It runs at kernel priority 5
  // with a fixed stack, whatever stack size the kit asks for.
  if (priority != kKitPriority || mode != 0 || !entry) return nullptr;
  ThreadHandle t = nullptr;
  if (threadCreateExt(&t, entry, arg, name, kThreadPriority, kThreadStack) != CAL_OK) return nullptr;
  return t;
}

int taskDelete(TaskHandle* task) {
  if (!task || !*task) {
    errno = EFAULT;
    return -1;
  }
  auto* t = static_cast<ThreadHandle>(*task);
  // The second form of the delete is tried only when the first is refused. The caller's handle is
  // cleared after either.
  if (threadDelete(t, false) != CAL_OK) threadDelete(t, true);
  *task = nullptr;
  return 0;
}

int taskSleep(long ticks) {
  // 0 and -1 are special values and bypass the conversion; other counts are scaled, so 5 ticks
  // sleep 50 ms.
  if (ticks == 0 || ticks == -1) return threadSleep(ticks == 0 ? 0 : 0xFFFFFFFFu) == CAL_OK ? 0 : -1;
  return threadSleep(uint32_t(ticks) * 1000 / kTicksPerSecond) == CAL_OK ? 0 : -1;
}

void taskWake(TaskHandle task) {
  if (task) threadWakeup(static_cast<ThreadHandle>(task));
}

TaskHandle taskGetCurrent() { return threadGetCurrent(); }

long taskPreSleep(long ticks) { return ticks; }

void memFree(void** block) {
  if (!block) return;
  // The block has to come from the malloc family. The caller's pointer is cleared afterwards, so a
  // repeated call frees null, which does nothing.
  std::free(*block);
  *block = nullptr;
}

SemHandle semCreate(const char* name, int count, int mode) {
  if (mode != 0) {
    failure("Unsupported mode in semCreate().", name);
    return nullptr;
  }
  SemaphoreHandle s = nullptr;
  if (semaphoreCreate(&s, count, name ? name : "") != CAL_OK) {
    failure("Semaphore creation failed in semCreate().", name);
    return nullptr;
  }
  return s;
}

void semDelete(SemHandle* sem) {
  if (!sem) {
    failure("Null pointer in semDelete().", nullptr);
    return;
  }
  auto* s = static_cast<SemaphoreHandle>(*sem);
  if (s) {
    // The name is copied before the delete, so that the failure message does not have to read it
    // from the semaphore afterwards.
    const std::string name = semaphoreGetName(s) ? semaphoreGetName(s) : "";
    if (semaphoreDelete(s) != CAL_OK) failure("Semaphore delete failed in semDelete().", name.c_str());
  }
  *sem = nullptr;
}

void semPost(SemHandle sem) {
  auto* s = static_cast<SemaphoreHandle>(sem);
  if (semaphoreSignal(s) != CAL_OK) failure("Semaphore signal failed in semPost().", s ? semaphoreGetName(s) : nullptr);
}

int semPend(SemHandle sem, long wait) {
  auto* s = static_cast<SemaphoreHandle>(sem);
  // A time of 0 stands for waiting without limit here, which is why polling goes through
  // semaphoreTryWait instead of a zero time.
  auto forever = [s](uint32_t) { return semaphoreWait(s, 0); };
  auto poll = [s](uint32_t) { return semaphoreTryWait(s); };
  auto timed = [s](uint32_t ms) { return semaphoreWait(s, ms); };
  return pend<std::function<CalError(uint32_t)>>(wait, forever, poll, timed, "Unsupported wait mode in semPend().",
                                                 "Semaphore wait failed with unknown error in semPend().",
                                                 s ? semaphoreGetName(s) : nullptr);
}

MutHandle mutCreate(const char* name) {
  MutexHandle m = nullptr;
  if (mutexCreate(&m, name ? name : "") != CAL_OK) {
    failure("Mutex creation failed in mutCreate().", name);
    return nullptr;
  }
  return m;
}

void mutDelete(MutHandle* mutex) {
  if (!mutex) {
    failure("Null pointer in mutDelete().", nullptr);
    return;
  }
  auto* m = static_cast<MutexHandle>(*mutex);
  if (m) {
    // Copied first for the same reason as in semDelete.
    const std::string name = mutexGetName(m) ? mutexGetName(m) : "";
    if (mutexDelete(m) != CAL_OK) failure("Mutex delete failed in mutDelete().", name.c_str());
  }
  *mutex = nullptr;
}

void mutPost(MutHandle mutex) {
  auto* m = static_cast<MutexHandle>(mutex);
  if (mutexUnlock(m) != CAL_OK) failure("Mutex unlock failed in mutPost().", m ? mutexGetName(m) : nullptr);
}

int mutPend(MutHandle mutex, long wait, int) {
  auto* m = static_cast<MutexHandle>(mutex);
  auto forever = [m](uint32_t) { return mutexLock(m); };
  auto poll = [m](uint32_t) { return mutexTryLock(m); };
  // The kernel layer's mutexes have no timed lock: a finite wait polls until its end.
  auto timed = [m](uint32_t ms) {
    // Waited time is the sum of the sleeps, not a clock reading. A wait of 2 ticks is 20 ms: tries
    // at 0, 10 and 20, then the time-out is returned. Any result other than a time-out ends the
    // loop at once.
    for (uint32_t waited = 0;; waited += kMsPerTick) {
      const CalError e = mutexTryLock(m);
      if (e != CAL_ERR_TIMEOUT || waited >= ms) return e;
      threadSleep(kMsPerTick);
    }
  };
  return pend<std::function<CalError(uint32_t)>>(wait, forever, poll, timed, "Unsupported wait mode in mutPend().",
                                                 "Mutex lock failed with unknown error in mutPend().",
                                                 m ? mutexGetName(m) : nullptr);
}

TimerWrapper* tmrCreate(const char*) {
  auto* w = new TimerWrapper;
  // The handler captures the wrapper's address, so the wrapper must stay in place until the timer
  // is stopped. Its callback is null until tmrStart sets it, hence the check.
  w->timer = cal::Timer::create("osTimer1", [w](cal::ITimer* t) {
    t->ack();
    if (w->callback) w->callback(w->arg);
  });
  w->timer->setMode(kPeriodic);
  return w;
}

int tmrStart(long periodTicks, void (*callback)(void*), void* arg, TimerWrapper* timer) {
  // A running timer is refused before its callback and argument are touched, so it carries on with
  // the old ones.
  if (!timer || timer->timer->isRunning()) {
    errno = EBUSY;
    return -1;
  }
  timer->callback = callback;
  timer->arg = arg;
  // The period is in nanoseconds: 10 ticks give 100000000. Widening to 64 bits before multiplying
  // keeps the product from overflowing where long has 32 bits.
  timer->timer->setPeriod(int64_t(periodTicks) * 1000000000 / kTicksPerSecond);
  if (!timer->timer->start()) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}

void tmrDelete(TimerWrapper** timer) {
  if (!timer || !*timer) return;
  (*timer)->timer->stop();
  // Deleted after the stop, because the timer's handler uses the wrapper.
  delete *timer;
  *timer = nullptr;
}

int NvWrite(const char* name, const void* value, int type) {
  if (!name || !value) return -1;
  if (type == kNvAddress6) {
    std::array<uint8_t, 16> a;
    // The value must point to 16 readable bytes. They are copied, and a second write under the
    // same name replaces the first.
    std::memcpy(a.data(), value, a.size());
    g_addresses[name] = a;
    return 0;
  }
  if (type == kNvText && std::strcmp(name, kInstanceNameKey) == 0) {
    g_instanceName = static_cast<const char*>(value);
    return 0;
  }
  return -1;
}

int NvRead(const char* name, void* out, int type) {
  if (!name || !out || type != kNvAddress6) return -1;
  // The key is the part before the first blank: "eth0 x" looks up what was written as "eth0". A
  // name without a blank is refused, and out needs room for 16 bytes.
  const char* blank = std::strchr(name, ' ');
  if (!blank) return -1;
  const auto it = g_addresses.find(std::string(name, blank));
  if (it == g_addresses.end()) return -1;
  std::memcpy(out, it->second.data(), it->second.size());
  return 0;
}

int NvReadString(const char* name, char* buffer, unsigned length) {
  if (!name || !buffer || std::strcmp(name, kInstanceNameKey) != 0) return -1;
  std::strncpy(buffer, g_instanceName.c_str(), length);
  return 0;
}

int NvResult(int result) { return result; }

void splitFQDN(const char* text, unsigned length, std::string& host, std::string& domain) {
  // The text is taken by its length and needs no terminating zero.
  fieldbus::common::util::FieldbusUtil::splitFQDN(std::string(text, length), host, domain);
}

int strcasecmp_tcpip(const char* a, const char* b) {
  const std::string x(a), y(b);
  // This tests equality only: any difference gives -1, so the result cannot be used for sorting.
  // Letters are folded by the global locale.
  if (x.size() != y.size()) return -1;
  const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
  for (size_t i = 0; i < x.size(); ++i)
    if (facet.tolower(x[i]) != facet.tolower(y[i])) return -1;
  return 0;
}

void WriteLog(LogSeverity severity, const std::string& text) {
  if (!g_log) return;
  // Severity 1 becomes level 5, 2 becomes 4, 4 becomes 2 and the rest 1; this code's own failures
  // use severity 1.
  const cc::syslog::Level level = severity == 1 ? 5 : severity == 2 ? 4 : severity == 4 ? 2 : 1;
  g_log->logAt(level) << text;
}

// The explicit std::string selects the other overload; a null text is logged as an empty one.
void WriteLog(LogSeverity severity, const char* text) { WriteLog(severity, std::string(text ? text : "")); }

void AssertError(int line, const char* file) {
  if (!g_log) return;
  // The assertion is logged and control returns to the caller; nothing is halted here.
  g_log->log5() << "TCP/IP stack assertion failed, file '" << (file ? file : "") << "' line " << line;
}

}  // namespace xnet_port
