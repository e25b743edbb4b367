// Processor cores. Every host thread reads as core 0, except those started by run_on_core.
#pragma once

#include <functional>

namespace sim {

unsigned current_core();

// Runs fn on a fresh host thread that reads as the given core and waits for it to finish. The
// calling task keeps the CPU meanwhile (as if the other core ran fn while this one spun).
// Exceptions thrown by fn are passed on to the caller.
void run_on_core(unsigned core, const std::function<void()>& fn);

// An event for the cores (the SEV instruction): the handler a core model installed, if any.
void send_event();
void set_event_handler(std::function<void()> handler);

}  // namespace sim

namespace sim::detail {
// Marks the simulated hardware at work on this thread (bus accesses, device events): what it
// allocates is the board's, not the card program's.
class DeviceScope {
 public:
  DeviceScope();
  ~DeviceScope();
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;
};
bool in_device_code();
void set_current_core(unsigned core);
}  // namespace sim::detail
