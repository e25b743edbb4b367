// A folder of a test's own under the temporary directory: a new name each call (process ids come
// back on a busy machine, and a chip or EEPROM state left by an earlier run must never be read as
// this run's), removed with everything in it when the process that made it ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

namespace detail {

class ScratchDirs {
 public:
  ~ScratchDirs() {
    // A forked child ends too; the folders belong to the process that made them.
    if (::getpid() != owner_) return;
    std::error_code ec;
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir, ec);
  }

  std::string make(std::string label) {
    for (char& c : label)
      if (c == '/') c = '_';
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + label + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    std::lock_guard<std::mutex> guard(lock_);
    dirs_.push_back(pattern);
    return pattern;
  }

 private:
  pid_t owner_ = ::getpid();
  std::mutex lock_;
  std::vector<std::string> dirs_;
};

inline ScratchDirs& scratch_dirs() {
  static ScratchDirs dirs;
  return dirs;
}

}  // namespace detail

inline std::string scratch_dir(const std::string& label) {
  return detail::scratch_dirs().make(label);
}

}  // namespace test_support
