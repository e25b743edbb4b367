/*
 * Forwards file operations to the platform's Cal calls and converts between the opaque stream type
 * and the platform's own, so callers need no platform header. No state is kept here.
 */
#include "core/fileapi.h"

#include "cal/fs/CalFile.h"

namespace kesh::lib::fs {

file_TFS* kit(file* f) { return reinterpret_cast<file_TFS*>(f); }

file* open(const char* path, const char* mode) { return reinterpret_cast<file*>(CalFopen(path, mode)); }
// With an element size of 1 the result counts bytes, so a short read tells exactly how much
// arrived.
size_t read(void* buf, size_t len, file* f) { return CalFread(buf, 1, len, kit(f)); }
size_t write(const void* buf, size_t len, file* f) { return CalFwrite(buf, 1, len, kit(f)); }
int seek(file* f, long offset, int origin) { return CalFseek(kit(f), offset, origin); }
long tell(file* f) { return CalFtell(kit(f)); }
int close(file* f) { return CalFclose(kit(f)); }
int flush(file* f) { return CalFflush(kit(f)); }
// The platform call reports success as 0, hence the comparison.
bool file_exists(const char* path) { return CalFileExists(path) == 0; }
bool is_dir(const char* path) { return CalIsDir(path) == 0; }
int mkdir(const char* path) { return CalMkdir(path, 0777); }
long long file_size(const char* path) {
  stat_TFS st;
  return CalStat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
int sync(const char* path) { return CalSync(path); }
int remove(const char* path) { return CalRemove(path); }

}  // namespace kesh::lib::fs
