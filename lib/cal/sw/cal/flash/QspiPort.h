// What the flash driver needs of the platform: register accessors, the kernel's mutex and sleeps, and
// the global timer for the polled path. One table, so the driver itself stays free of platform headers
// and a host test can run it on the register models without a kernel.
#pragma once

#include <cstdint>

namespace cal::flash::port {

struct Platform {
  uint32_t (*in32)(uint32_t address);
  void (*out32)(uint32_t address, uint32_t value);
  int (*lockCreate)();  // 0 or the kernel layer's error
  bool (*lockExists)();
  int (*lock)();
  int (*unlock)();
  int (*sleepMs)(uint32_t ms);
  void (*yield)();
  void (*busyWaitUs)(uint32_t us);
  void (*blockForever)();  // does not return
  void (*lockForget)();    // a new boot: the old lock is gone
  void (*print)(const char* text);  // the console
};

// The card's own platform (board support and kernel layer).
const Platform& cardPlatform();
// Replaces the platform (null: the card's own again).
void setPlatform(const Platform* platform);
const Platform& platform();

inline uint32_t in32(uint32_t address) { return platform().in32(address); }
inline void out32(uint32_t address, uint32_t value) { platform().out32(address, value); }
inline int lockCreate() { return platform().lockCreate(); }
inline bool lockExists() { return platform().lockExists(); }
inline int lock() { return platform().lock(); }
inline int unlock() { return platform().unlock(); }
inline int sleepMs(uint32_t ms) { return platform().sleepMs(ms); }
inline void yield() { platform().yield(); }
inline void busyWaitUs(uint32_t us) { platform().busyWaitUs(us); }
[[noreturn]] inline void blockForever() {
  for (;;) platform().blockForever();
}

}  // namespace cal::flash::port
