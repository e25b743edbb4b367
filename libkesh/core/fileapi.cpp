#include "core/fileapi.h"

#include <cerrno>

#ifdef KESH_HAVE_CAL_FS
#include "cal/fs/CalFile.h"
#endif

namespace kesh::lib::fs {

#ifdef KESH_HAVE_CAL_FS
file_TFS* kit(file* f) { return reinterpret_cast<file_TFS*>(f); }

file* open(const char* path, const char* mode) { return reinterpret_cast<file*>(CalFopen(path, mode)); }
size_t read(void* buf, size_t len, file* f) { return CalFread(buf, 1, len, kit(f)); }
size_t write(const void* buf, size_t len, file* f) { return CalFwrite(buf, 1, len, kit(f)); }
int seek(file* f, long offset, int origin) { return CalFseek(kit(f), offset, origin); }
long tell(file* f) { return CalFtell(kit(f)); }
int close(file* f) { return CalFclose(kit(f)); }
bool file_exists(const char* path) { return CalFileExists(path) == 0; }
bool is_dir(const char* path) { return CalIsDir(path) == 0; }
int mkdir(const char* path) { return CalMkdir(path, 0777); }
long long file_size(const char* path) {
  stat_TFS st;
  return CalStat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
int sync(const char* path) { return CalSync(path); }
#else
// A build without the platform's file layer has no volumes: every file call fails.
file* open(const char*, const char*) { errno = ENOENT; return nullptr; }
size_t read(void*, size_t, file*) { return 0; }
size_t write(const void*, size_t, file*) { return 0; }
int seek(file*, long, int) { errno = EBADF; return -1; }
long tell(file*) { errno = EBADF; return -1; }
int close(file*) { errno = EBADF; return -1; }
bool file_exists(const char*) { return false; }
bool is_dir(const char*) { return false; }
int mkdir(const char*) { errno = ENOENT; return -1; }
long long file_size(const char*) { return -1; }
int sync(const char*) { return -1; }
#endif

}  // namespace kesh::lib::fs
