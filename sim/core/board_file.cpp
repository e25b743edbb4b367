#include "sim/board_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::board_file {
namespace {

Error failure(const std::filesystem::path& path, int err) { return Error(path.string() + ": " + std::strerror(err)); }

}  // namespace

int open_reserved(const std::filesystem::path& path, uint64_t size, uint64_t* old) {
  bool made = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    made = fd >= 0;
  }
  if (fd < 0) throw failure(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw failure(path, err);
  }
  const int err = size ? ::posix_fallocate(fd, 0, static_cast<off_t>(size)) : 0;
  if (err != 0) {
    if (made) ::unlink(path.c_str());
    else (void)!::ftruncate(fd, st.st_size);  // best effort: the size it had
    ::close(fd);
    throw failure(path, err);
  }
  if (old) *old = static_cast<uint64_t>(st.st_size);
  return fd;
}

void write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  const int fd = open_reserved(path, bytes.size());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw failure(path, err);
    }
    done += static_cast<size_t>(n);
  }
  const int err = ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ? errno : 0;
  ::close(fd);
  if (err) throw failure(path, err);
}

std::optional<std::vector<uint8_t>> read(const std::filesystem::path& path, uint64_t max, const std::string& what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) throw failure(path, errno);
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (!err && S_ISDIR(st.st_mode)) err = EISDIR;
  if (err) {
    ::close(fd);
    throw failure(path, err);
  }
  if (static_cast<uint64_t>(st.st_size) > max) {
    ::close(fd);
    throw Error(path.string() + ": size " + std::to_string(st.st_size) + " is more than the " + std::to_string(max) +
                " bytes of " + what);
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      throw failure(path, err);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

}  // namespace sim::board_file
