// lwIP's operating-system layer on the kit's port: semaphores, mutexes and mailboxes are kernel
// objects made through the port, the stack's one thread is a kernel task, time comes in the port's
// 10 ms ticks. Every object is recorded, so that a stop of the kit can give back what lwIP forgets.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kit_internal.h"
#include "xnet/xnet_port.h"

extern "C" {
#include "lwip/sys.h"
}

namespace {

// Each stack call becomes port calls on a handle held in the caller's struct, and each
// successfully created object is also listed in the registry. A mailbox combines a ring, a mutex
// and two counting semaphores, so posting and fetching block on the semaphores and touch the ring
// only briefly. sysRelease empties the registry between runs and advances its generation, which
// makes threads replace their cached semaphores. sys_init has to run before sys_arch_protect,
// because it creates the mutex that call pends on.
constexpr unsigned kMsPerTick = 10;

// items counts filled slots and spaces counts free ones. A writer pends on spaces before put and a
// reader pends on items before take, so count stays between 0 and ring.size() without a check in
// either; lock guards only head, count and the slots.
struct Mbox {
  std::vector<void *> ring;
  size_t head = 0, count = 0;
  xnet_port::MutHandle lock = nullptr;
  xnet_port::SemHandle items = nullptr, spaces = nullptr;
};

// Objects live now. The table's own guard is never held across a kernel call.
struct Registry {
  std::mutex guard;
  std::vector<void *> sems, mutexes;
  std::vector<Mbox *> mboxes;
  std::vector<xnet_port::TaskHandle> tasks;
  // Starts at 1 while each thread's cached copy starts at 0, so a thread's first xnet_thread_sem
  // call finds a mismatch and creates its semaphore.
  uint64_t generation = 1;  // per-task semaphores of an older run are not used again
};
Registry &registry() {
  static Registry r;
  return r;
}

template <typename T>
void forget(std::vector<T> &list, T item) {
  std::lock_guard<std::mutex> g(registry().guard);
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}
template <typename T>
void remember(std::vector<T> &list, T item) {
  std::lock_guard<std::mutex> g(registry().guard);
  list.push_back(item);
}

// Rounds up so that a wait is not cut short: 25 ms gives (25 + 9) / 10 = 3 ticks, and 1 ms gives
// 1. lwIP uses 0 for a wait without limit, hence the separate case.
long ticksFor(u32_t ms) { return ms == 0 ? xnet_port::kWaitForever : long((ms + kMsPerTick - 1) / kMsPerTick); }

xnet_port::MutHandle g_protect = nullptr;

}  // namespace

namespace xnet {

// The lists are swapped out under the guard and worked through after it is released, which keeps
// kernel calls outside the guard. With kernelObjectsAlive false the handles are dropped without a
// port call, and just the Mbox memory is freed.
void sysRelease(bool kernelObjectsAlive) {
  Registry &r = registry();
  std::vector<void *> sems, mutexes;
  std::vector<Mbox *> mboxes;
  {
    std::lock_guard<std::mutex> g(r.guard);
    sems.swap(r.sems);
    mutexes.swap(r.mutexes);
    mboxes.swap(r.mboxes);
    r.tasks.clear();
    ++r.generation;
  }
  for (Mbox *m : mboxes) {
    if (kernelObjectsAlive) {
      xnet_port::mutDelete(&m->lock);
      xnet_port::semDelete(&m->items);
      xnet_port::semDelete(&m->spaces);
    }
    delete m;
  }
  if (kernelObjectsAlive) {
    for (void *s : sems) xnet_port::semDelete(&s);
    for (void *m : mutexes) xnet_port::mutDelete(&m);
  }
  // The mutex was in the registry too, so its handle has been dealt with above. Null lets the next
  // sys_init create a new one.
  g_protect = nullptr;
}

size_t sysObjectsInUse() {
  std::lock_guard<std::mutex> g(registry().guard);
  // A mailbox stands for three kernel objects, its lock and two semaphores: 2 semaphores, 1 mutex
  // and 2 mailboxes give 9.
  return registry().sems.size() + registry().mutexes.size() + registry().mboxes.size() * 3;
}

std::vector<xnet_port::TaskHandle> sysTasks() {
  std::lock_guard<std::mutex> g(registry().guard);
  return registry().tasks;
}

}  // namespace xnet

extern "C" {

void sys_init(void) {
  if (!g_protect) {
    g_protect = xnet_port::mutCreate("lwip_protect");
    remember(registry().mutexes, g_protect);
  }
}

sys_prot_t sys_arch_protect(void) {
  xnet_port::mutPend(g_protect, xnet_port::kWaitForever, 0);
  // The mutex holds all the state, so the returned value is a dummy that sys_arch_unprotect
  // ignores.
  return 0;
}

void sys_arch_unprotect(sys_prot_t) { xnet_port::mutPost(g_protect); }

u32_t sys_now(void) { return u32_t(xnet_port::getOsTickCount() * kMsPerTick); }

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  sem->handle = xnet_port::semCreate("lwip_sem", count, 0);
  if (!sem->handle) return ERR_MEM;
  remember(registry().sems, sem->handle);
  return ERR_OK;
}

void sys_sem_free(sys_sem_t *sem) {
  // Forgotten first, while the handle still has the value the registry knows; semDelete receives
  // its address. It also keeps sysRelease from deleting the same object again.
  forget(registry().sems, sem->handle);
  xnet_port::semDelete(&sem->handle);
}

void sys_sem_signal(sys_sem_t *sem) { xnet_port::semPost(sem->handle); }

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  const uint64_t start = xnet_port::getOsTickCount();
  if (xnet_port::semPend(sem->handle, ticksFor(timeout)) != 0) return SYS_ARCH_TIMEOUT;
  // Elapsed time moves in steps of 10 ms, so a wait that ends within the same tick reports 0.
  return u32_t((xnet_port::getOsTickCount() - start) * kMsPerTick);
}

err_t sys_mutex_new(sys_mutex_t *mutex) {
  mutex->handle = xnet_port::mutCreate("lwip_mutex");
  if (!mutex->handle) return ERR_MEM;
  remember(registry().mutexes, mutex->handle);
  return ERR_OK;
}

void sys_mutex_free(sys_mutex_t *mutex) {
  forget(registry().mutexes, mutex->handle);
  xnet_port::mutDelete(&mutex->handle);
}

void sys_mutex_lock(sys_mutex_t *mutex) { xnet_port::mutPend(mutex->handle, xnet_port::kWaitForever, 0); }
void sys_mutex_unlock(sys_mutex_t *mutex) { xnet_port::mutPost(mutex->handle); }

err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
  auto *m = new Mbox;
  // At least one slot, since put and take compute indexes modulo the ring size.
  m->ring.resize(size > 0 ? size_t(size) : 1);
  m->lock = xnet_port::mutCreate("lwip_mbox");
  m->items = xnet_port::semCreate("lwip_mbox_items", 0, 0);
  m->spaces = xnet_port::semCreate("lwip_mbox_spaces", int(m->ring.size()), 0);
  // The parts are not in the registry yet, so whichever were created are deleted here directly.
  if (!m->lock || !m->items || !m->spaces) {
    if (m->lock) xnet_port::mutDelete(&m->lock);
    if (m->items) xnet_port::semDelete(&m->items);
    if (m->spaces) xnet_port::semDelete(&m->spaces);
    delete m;
    return ERR_MEM;
  }
  mbox->impl = m;
  remember(registry().mboxes, m);
  return ERR_OK;
}

void sys_mbox_free(sys_mbox_t *mbox) {
  auto *m = static_cast<Mbox *>(mbox->impl);
  if (!m) return;
  forget(registry().mboxes, m);
  xnet_port::mutDelete(&m->lock);
  xnet_port::semDelete(&m->items);
  xnet_port::semDelete(&m->spaces);
  delete m;
  // A second free of the same mailbox then returns at the null test.
  mbox->impl = nullptr;
}

// The caller must already have taken a unit from spaces. The slot after the last message is free
// then: with 4 slots, head 3 and count 2, the index is (3 + 2) % 4 = 1. items is posted last, so a
// woken reader finds the message stored.
static void put(Mbox *m, void *msg) {
  xnet_port::mutPend(m->lock, xnet_port::kWaitForever, 0);
  m->ring[(m->head + m->count) % m->ring.size()] = msg;
  ++m->count;
  xnet_port::mutPost(m->lock);
  xnet_port::semPost(m->items);
}

static void *take(Mbox *m) {
  xnet_port::mutPend(m->lock, xnet_port::kWaitForever, 0);
  void *msg = m->ring[m->head];
  m->head = (m->head + 1) % m->ring.size();
  --m->count;
  xnet_port::mutPost(m->lock);
  xnet_port::semPost(m->spaces);
  return msg;
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) {
  auto *m = static_cast<Mbox *>(mbox->impl);
  xnet_port::semPend(m->spaces, xnet_port::kWaitForever);
  put(m, msg);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  auto *m = static_cast<Mbox *>(mbox->impl);
  // The 0 goes straight to the port; ticksFor would turn it into kWaitForever.
  if (xnet_port::semPend(m->spaces, 0) != 0) return ERR_MEM;
  put(m, msg);
  return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  auto *m = static_cast<Mbox *>(mbox->impl);
  const uint64_t start = xnet_port::getOsTickCount();
  if (xnet_port::semPend(m->items, ticksFor(timeout)) != 0) return SYS_ARCH_TIMEOUT;
  void *got = take(m);
  // With a null msg the message is still removed from the ring, and its slot is freed.
  if (msg) *msg = got;
  return u32_t((xnet_port::getOsTickCount() - start) * kMsPerTick);
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  auto *m = static_cast<Mbox *>(mbox->impl);
  if (xnet_port::semPend(m->items, 0) != 0) return SYS_MBOX_EMPTY;
  void *got = take(m);
  if (msg) *msg = got;
  return 0;
}

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn thread, void *arg, int stacksize, int prio) {
  xnet_port::TaskHandle t = xnet_port::taskCreate(name, unsigned(stacksize), prio, thread, arg, 0);
  if (t) remember(registry().tasks, t);
  return t;
}

sys_sem_t *xnet_thread_sem(void) {
  thread_local uint64_t generation = 0;
  thread_local sys_sem_t sem{nullptr};
  const uint64_t now = [] {
    std::lock_guard<std::mutex> g(registry().guard);
    return registry().generation;
  }();
  // An old handle from an earlier generation is simply overwritten, because sysRelease has already
  // disposed of it. If creation fails the handle is null, so the next call tries again.
  if (generation != now || !sem.handle) {
    generation = now;
    sys_sem_new(&sem, 0);
  }
  return &sem;
}

// Nothing to do per thread: the semaphore was recorded by sys_sem_new and stays until sysRelease.
void xnet_thread_sem_free(void) {}

}  // extern "C"
