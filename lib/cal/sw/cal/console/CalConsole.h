// The runtime library's low-level system calls: all output to the console UART, every descriptor
// a character device, reads and closes through a small table of file-system kit streams.
// On the card these are the runtime library's hooks; here they keep their names in a namespace so
// that the host's own C library stays untouched.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "xfs/xfs.h"

namespace cal::console {

constexpr int kDescriptors = 20;

int _write(int fd, const char *buf, int len);
int _read(int fd, char *buf, int len);
int _close(int fd);
int _fstat(int fd, stat_TFS *st);
int _isatty(int fd);
int _lseek(int fd, long offset, int whence);

// Formatted output through _write, as the runtime library's printf ends on the card.
int consolePrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int consoleVprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The descriptor table (nothing in the system registers one; kept for the read and close paths).
// 0 or -1 when the table is full or fd is 0.
int registerDescriptor(int fd, file_TFS *stream);

}  // namespace cal::console
