// The library's process side of the platform: the I2C bus by 8-bit device addresses, sleeps and
// recursive kernel mutexes. Failures are logged and thrown as kesh::error.
#pragma once

#include <atomic>
#include <memory>

#include "kesh/osa.h"

namespace cal {
class I2CBus;
}

class osa_i2cbus {
 public:
  virtual ~osa_i2cbus() = default;
  virtual bool is_ready() = 0;
  virtual unsigned clock_rate() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual bool write(unsigned address8, const void* data, unsigned len) = 0;
  virtual bool read(unsigned address8, void* data, unsigned len) = 0;
  virtual bool wake(unsigned address8) = 0;
};

// Forwards to the platform's bus, which it does not own; addresses go out as 7-bit.
class osa_i2cbus_impl : public osa_i2cbus {
 public:
  explicit osa_i2cbus_impl(cal::I2CBus* bus) : m_bus(bus) {}
  ~osa_i2cbus_impl() override {}
  bool is_ready() override;
  unsigned clock_rate() override;
  void lock() override;
  void unlock() override;
  bool write(unsigned address8, const void* data, unsigned len) override;
  bool read(unsigned address8, void* data, unsigned len) override;
  bool wake(unsigned address8) override;

 private:
  cal::I2CBus* m_bus;
};

class osa_i2c_guard {
 public:
  explicit osa_i2c_guard(osa_i2cbus* bus) : m_bus(bus) { m_bus->lock(); }
  ~osa_i2c_guard();
  osa_i2c_guard(const osa_i2c_guard&) = delete;
  osa_i2c_guard& operator=(const osa_i2c_guard&) = delete;

 private:
  osa_i2cbus* m_bus;
};

// The library's bus 0, or null while the platform has no ready bus.
osa_i2cbus* osa_i2c_get_bus();

void osa_sleep_ms(unsigned ms);
// The finest sleep is 1 ms; fractions of a millisecond are dropped.
void osa_sleep_us(unsigned us);

namespace kesh {

int osa_mutex_create(void** out);
int osa_mutex_discard(void* m);
int osa_mutex_lock(void* m);
int osa_mutex_unlock(void* m);

// The library's lock for its own shared state (the log sink's marker cache, the seed pool, the
// chips that feed the entropy source): the kernel's recursive mutex, made on first use. Before the
// kernel runs there is one thread of control and nothing to lock.
class mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  // Whether it was locked (false before the kernel runs).
  bool lock();
  void unlock();

 private:
  std::atomic<void*> m_handle{nullptr};
};

class lock_guard {
 public:
  explicit lock_guard(mutex& m) : m_mutex(m), m_locked(m.lock()) {}
  ~lock_guard() {
    if (m_locked) m_mutex.unlock();
  }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex& m_mutex;
  bool m_locked;
};

// Holds the mutex whose handle is in *m for a scope.
class critical_section {
 public:
  explicit critical_section(void** m);
  ~critical_section();
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;

 private:
  void** m_mutex;
};

}  // namespace kesh
