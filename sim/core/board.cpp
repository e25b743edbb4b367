/*
 * Keeps the process-wide board directory and the record of how the current boot ended. end_boot is
 * the way out of a boot: with a hook set it records the ending and calls the hook, otherwise it
 * throws BootEnded. reset_boot_end clears the ending and the image list for the next boot but
 * leaves the directory and the hook alone.
 */
#include "sim/board.h"

#include <atomic>
#include <mutex>
#include <system_error>

namespace sim {
namespace {
std::filesystem::path g_dir;
std::atomic<void (*)()> g_hook{nullptr};
std::mutex g_end_mutex;
detail::EndState g_end;
// Mirrors g_end.ended so that boot_ended can poll without taking the mutex.
std::atomic<bool> g_ended{false};
}  // namespace

const std::filesystem::path& board_dir() { return g_dir; }

void set_board_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A failure is not reported here, and the path is stored regardless; the caller has to check
  // that the directory exists.
  std::filesystem::create_directories(dir, ec);
  g_dir = dir;
}

const char* to_string(BootEnd how) {
  switch (how) {
    case BootEnd::Restart:
      return "restart";
    case BootEnd::PowerLoss:
      return "power loss";
    case BootEnd::Handoff:
      return "handoff";
    case BootEnd::Halt:
      return "halt";
  }
  return "?";
}

namespace detail {

void set_end_boot_hook(void (*hook)()) { g_hook.store(hook); }

std::vector<LoadedImage> g_loaded;  // guarded by g_end_mutex

void reset_boot_end() {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  g_end = EndState{};
  g_ended.store(false);
  g_loaded.clear();
}

void note_loaded_image(uint32_t address, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  g_loaded.push_back({address, length});
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<LoadedImage> loaded_images() {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  return g_loaded;
}

bool boot_ended() { return g_ended.load(std::memory_order_relaxed); }

void record_boot_end(BootEnd how, const std::string& detail) {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  if (!g_end.ended) g_end = EndState{true, how, detail};  // the first ending counts
  g_ended.store(true);
}

EndState boot_end() {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  return g_end;
}

}  // namespace detail

void end_boot(BootEnd how, const std::string& detail) {
  if (auto hook = g_hook.load()) {
    detail::record_boot_end(how, detail);
    hook();  // does not return on a task of the running boot
  }
  // Reached without a hook, when nothing has been recorded, or when the hook returns.
  throw BootEnded(how, detail);
}

}  // namespace sim
