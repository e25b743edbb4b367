/*
 * Sends formatted text and raw writes to the console byte by byte, and serves reads and closes
 * from a table that maps descriptors to streams. Writes ignore the descriptor and never consult
 * the table.
 */
#include "cal/console/CalConsole.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "bsp_console.h"

namespace cal::console {
namespace {

struct Entry {
  int fd;
  file_TFS *stream;
};
Entry g_table[kDescriptors];

Entry *find(int fd) {
  // 0 marks a free slot, so it must not match as a descriptor.
  if (fd == 0) return nullptr;
  for (Entry &e : g_table)
    if (e.fd == fd) return &e;
  return nullptr;
}

}  // namespace

int _write(int, const char *buf, int len) {
  if (len <= 0) return len;
  char prev = 0;
  for (int i = 0; i < len; ++i) {
    // Lines that already end in CR LF keep a single CR.
    if (buf[i] == '\n' && prev != '\r') outbyte('\r');
    outbyte(buf[i]);
    prev = buf[i];
  }
  // Inserted CRs are not counted: "a\n" sends three bytes and returns 2.
  return len;
}

int _read(int fd, char *buf, int len) {
  Entry *e = find(fd);
  if (!e) {
    errno = XFS_EBADF;
    return -1;
  }
  // Cleared first so that a zero count with errno still 0 means end of data, not an error.
  errno = 0;
  const size_t n = xfs_fread(buf, 1, size_t(len < 0 ? 0 : len), e->stream);
  if (n == 0 && errno != 0) return -1;
  return int(n);
}

int _close(int fd) {
  Entry *e = find(fd);
  if (!e) {
    errno = XFS_EBADF;
    return -1;
  }
  // The slot is released before the stream is closed, so the descriptor is gone even if closing
  // fails.
  file_TFS *s = e->stream;
  *e = Entry{0, nullptr};
  xfs_fflush(s);
  return xfs_fclose(s);
}

int _fstat(int, stat_TFS *st) {
  if (st) st->st_mode = 0x2000;  // character device
  return 0;
}

int _isatty(int) { return 1; }

int _lseek(int, long, int) {
  errno = XFS_ESPIPE;
  return -1;
}

int consoleVprintf(const char *fmt, va_list ap) {
  char small[256];
  va_list again;
  // The first vsnprintf uses up ap; a second pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(again);
    return n;
  }
  // n leaves out the terminator: 255 characters fit, 256 need the heap buffer of 257.
  if (size_t(n) < sizeof small) {
    va_end(again);
    return _write(1, small, n);
  }
  std::vector<char> big(size_t(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  return _write(1, big.data(), n);
}

int consolePrintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = consoleVprintf(fmt, ap);
  va_end(ap);
  return n;
}

int registerDescriptor(int fd, file_TFS *stream) {
  if (fd == 0) return -1;
  for (Entry &e : g_table) {
    if (e.fd == 0) {
      e = Entry{fd, stream};
      return 0;
    }
  }
  return -1;
}

}  // namespace cal::console
