// One card a board directory: two would read the same boot counter and write the same flash. The
// lock is an flock on the file "card.lock" in the directory, held for the run and removed at its end.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

class BoardLock {
 public:
  // Takes the lock; `error()` says why it could not be taken (another card holds it, say).
  explicit BoardLock(const std::filesystem::path& dir);
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace sim
