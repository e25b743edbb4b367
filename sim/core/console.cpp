/*
 * Collects console bytes in one mutex-guarded string and, when echo is on, copies them to standard
 * output after the lock is released, so slow output does not hold up readers of the capture.
 */
#include "sim/console.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "sim/core.h"

namespace sim {
namespace {
std::mutex g_mutex;
std::string g_text;
std::atomic<bool> g_echo{false};
}  // namespace

void console_write(const char* text, std::size_t length) {
  detail::DeviceScope scope;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_text.append(text, length);
  }
  if (g_echo.load()) {
    std::fwrite(text, 1, length, stdout);
    // The length test keeps an empty write from reading before the start of text.
    if (length > 0 && text[length - 1] == '\n') std::fflush(stdout);
  }
}

void console_put(char c) { console_write(&c, 1); }

std::string console_text() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_text;
}

void console_clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_text.clear();
}

void set_console_echo(bool on) { g_echo.store(on); }

}  // namespace sim
