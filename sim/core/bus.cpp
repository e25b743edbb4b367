/*
 * Routes register reads and writes to the device that claimed the address. Claims live in one map
 * guarded by a mutex; attach refuses overlaps, so an address has at most one owner. An access
 * looks up the claim, drops the lock and calls the device with an offset from its base, while an
 * unclaimed address halts the boot. MappedDevice adds attach and detach calls that can be repeated
 * without harm.
 */
#include "sim/bus.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sim/board.h"
#include "sim/core.h"

namespace sim {
namespace {

struct Claim {
  uint32_t base;
  uint32_t size;
  Device* device;
};

// Allocated once and never deleted, like the claims map, so a device destroyed during program exit
// can still detach.
std::mutex& mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Keyed by the last address of each claim, so lower_bound(address) finds the candidate.
std::map<uint32_t, Claim>& claims() {
  static auto* c = new std::map<uint32_t, Claim>;
  return *c;
}

// A claim of 0x100 bytes at 0x1000 has key 0x10FF. Address 0x1080 finds it and passes the base
// test; 0x0F00 finds it too but lies below the base and fails. The claim is copied out so the
// device runs without the lock.
bool find(uint32_t address, Claim& out) {
  std::lock_guard<std::mutex> lock(mutex());
  auto it = claims().lower_bound(address);
  if (it == claims().end() || address < it->second.base) return false;
  out = it->second;
  return true;
}

[[noreturn]] void unclaimed(const char* what, uint32_t address, unsigned width) {
  char text[96];
  std::snprintf(text, sizeof text, "no device at 0x%08" PRIx32 " (%s of %u bytes)", address, what, width);
  std::fprintf(stderr, "sim: %s\n", text);
  end_boot(BootEnd::Halt, text);
}

}  // namespace

Bus& Bus::instance() {
  static Bus bus;
  return bus;
}

void Bus::attach(uint32_t base, uint32_t size, Device& device) {
  // The sum is taken in 64 bits, so a range may end exactly at 0xFFFFFFFF but not wrap past it.
  if (size == 0 || uint64_t{base} + size > 0x100000000ull) throw std::invalid_argument("sim: bad bus range");
  const uint32_t last = base + (size - 1);
  detail::DeviceScope scope;
  std::lock_guard<std::mutex> lock(mutex());
  // This is the first claim ending at or after base; it overlaps exactly when it starts no later
  // than the new range ends.
  auto it = claims().lower_bound(base);
  if (it != claims().end() && it->second.base <= last) {
    char text[96];
    std::snprintf(text, sizeof text, "sim: bus range 0x%08" PRIx32 "+0x%" PRIx32 " overlaps 0x%08" PRIx32, base,
                  size, it->second.base);
    throw std::invalid_argument(text);
  }
  claims().emplace(last, Claim{base, size, &device});
}

void Bus::detach(Device& device) {
  detail::DeviceScope scope;
  std::lock_guard<std::mutex> lock(mutex());
  // Goes through the whole map, since one device may hold several ranges.
  for (auto it = claims().begin(); it != claims().end();) {
    it = it->second.device == &device ? claims().erase(it) : std::next(it);
  }
}

uint32_t Bus::read(uint32_t address, unsigned width) {
  Claim c;
  if (!find(address, c)) unclaimed("read", address, width);
  detail::DeviceScope scope;
  return c.device->read(address - c.base, width);
}

void Bus::write(uint32_t address, uint32_t value, unsigned width) {
  Claim c;
  if (!find(address, c)) unclaimed("write", address, width);
  detail::DeviceScope scope;
  c.device->write(address - c.base, value, width);
}

MappedDevice::~MappedDevice() { detach(); }

void MappedDevice::attach() {
  if (attached_) return;
  Bus::instance().attach(base_, size_, *this);
  // Set only once the claim succeeds: if the bus throws, the device stays unattached and onAttach
  // is not called.
  attached_ = true;
  onAttach();
}

void MappedDevice::detach() {
  if (!attached_) return;
  Bus::instance().detach(*this);
  attached_ = false;
}

}  // namespace sim
