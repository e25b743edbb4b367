/*
 * Keeps the list of threads by name and handle, and the process-wide Kernel object that owns it.
 * Kernel's constructor registers five proxy records for the kernel's own tasks; other entries come
 * in through addThread. The list does no locking itself, so callers reach it through
 * Kernel::Locked, which holds a mutex made on first use. Proxies are filled only by getThreadList,
 * so between calls they show the state of the last one.
 */
#include "cal/kernel/CalThreadList.h"

#include <algorithm>
#include <cstring>

#include "bsp_os.h"
#include "cal/kernel/CalKernelRecords.h"
#include "cal/kernel/HeapProfiler.h"

namespace cal {

namespace {
constexpr const char* kKernelTaskNames[] = {"Main Task", "uC/OS-III Timer Task", "uC/OS-III Stat Task",
                                            "uC/OS-III Tick Task", "uC/OS-III Idle Task"};

// The order must match kKernelTaskNames, as name, proxy and control block are paired by index.
const OS_TCB* kernelTaskTcb(std::size_t i) {
  static const OS_TCB* const tcbs[] = {&BSP_MainTaskTCB, &OSTmrTaskTCB, &OSStatTaskTCB, &OSTickTaskTCB,
                                       &OSIdleTaskTCB};
  return tcbs[i];
}
}  // namespace

std::vector<ThreadHandle>& kernelTaskProxies() {
  static auto* proxies = new std::vector<ThreadHandle>;  // never freed, like the records it holds
  return *proxies;
}

ThreadList::~ThreadList() = default;

void ThreadList::addThread(std::string name, void* handle) {
  if (name.empty()) name = "Unnamed_Thread" + std::to_string(++unnamedCount_);
  list_.push_back(ThreadInfo{std::move(name), handle});
}

void ThreadList::removeThread(void* handle) {
  auto it = std::find_if(list_.begin(), list_.end(), [handle](const ThreadInfo& t) { return t.handle == handle; });
  if (it != list_.end()) list_.erase(it);
}

// Names need not be unique: the first one registered wins, and an unknown name gives an entry with
// a null handle.
ThreadInfo ThreadList::findThread(std::string name) {
  for (const ThreadInfo& t : list_) {
    if (t.name == name) return t;
  }
  return ThreadInfo{};
}

ThreadInfo ThreadList::getThreadAt(unsigned index) { return index < list_.size() ? list_[index] : ThreadInfo{}; }

std::shared_ptr<std::vector<ThreadInfo>> ThreadList::getThreadList() {
  std::vector<ThreadHandle>& proxies = kernelTaskProxies();
  // Copies the whole control block, so readers see a snapshot and not the live task. at() throws
  // if targetSpecificSetup has not made the proxies yet.
  for (std::size_t i = 0; i < 5; ++i) proxies.at(i)->tcb = *kernelTaskTcb(i);
  return std::make_shared<std::vector<ThreadInfo>>(list_);
}

void ThreadList::targetSpecificSetup() {
  std::vector<ThreadHandle>& proxies = kernelTaskProxies();
  while (proxies.size() < 5) {
    auto* rec = new CalThread;
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    proxies.push_back(rec);
  }
  for (std::size_t i = 0; i < 5; ++i) addThread(kKernelTaskNames[i], proxies[i]);
}

Kernel& Kernel::instance() {
  static Kernel kernel;
  return kernel;
}

Kernel::Kernel() {
  list_.targetSpecificSetup();
  debugInfo_ = std::make_unique<kernel::KernelDebugInfo>();
  commands_ = kernel::registerProfilingCommands();
}

Kernel::~Kernel() {
  if (lock_) mutexDelete(lock_);
}

Kernel::Locked::Locked(Kernel& k) : kernel_(k) {
  // Made on first use of the lock: a kernel mutex needs a running kernel or its start-up.
  if (!kernel_.lock_) {
    // Making it may wait for the allocator, and another task may make one meanwhile: one wins.
    MutexHandle made = nullptr;
    mutexCreate(&made, "ThreadList");
    CPU_SR_ALLOC();
    CPU_CRITICAL_ENTER();
    const bool first = !kernel_.lock_;
    if (first) kernel_.lock_ = made;
    CPU_CRITICAL_EXIT();
    // The loser's mutex is deleted only after interrupts are back on, since the delete is a kernel
    // call of its own.
    if (!first && made) mutexDelete(made);
  }
  mutexLock(kernel_.lock_);
}

Kernel::Locked::~Locked() { mutexUnlock(kernel_.lock_); }

}  // namespace cal
