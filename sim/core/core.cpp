/*
 * Tracks for each host thread which core it stands for and how deep it is in device code, and
 * holds the one handler that send_event calls.
 */
#include "sim/core.h"

#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {
namespace {
thread_local unsigned t_core = 0;
// A count, not a flag, so the end of an inner scope leaves the outer one in force.
thread_local int t_device_depth = 0;
}  // namespace

unsigned current_core() { return t_core; }

void run_on_core(unsigned core, const std::function<void()>& fn) {
  // An exception leaving the thread function would terminate the process, so it is stored and
  // rethrown after the join.
  std::exception_ptr failure;
  std::thread other([&] {
    t_core = core;
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  other.join();
  if (failure) std::rethrow_exception(failure);
}

namespace detail {
DeviceScope::DeviceScope() { ++t_device_depth; }
DeviceScope::~DeviceScope() { --t_device_depth; }
bool in_device_code() { return t_device_depth > 0; }
void set_current_core(unsigned core) { t_core = core; }
}  // namespace detail

}  // namespace sim

namespace sim {

namespace {
std::mutex g_event_mutex;
std::function<void()> g_event_handler;
}  // namespace

void set_event_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_event_mutex);
  g_event_handler = std::move(handler);
}

void send_event() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(g_event_mutex);
    // Copied so that the handler runs without the lock and may itself call set_event_handler.
    handler = g_event_handler;
  }
  if (handler) handler();
}

}  // namespace sim
