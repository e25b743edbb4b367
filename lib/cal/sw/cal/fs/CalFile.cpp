// Plain file API: handle checks and errno for bad arguments, directory and existence tests, and a
// volume sync after every removal on the flash volumes so that a removal survives a power loss.
#include "cal/fs/CalFile.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kPathBuf = 1024;

// Returns -1 so that a failed check fits in one return statement. Callers whose failure value is 0
// or null drop the -1 with a comma expression and keep only the errno.
int bad(int err) {
  errno = err;
  return -1;
}

// The kind is read only once xfs_is_handle has accepted the pointer, so the order of the tests
// matters. Kinds 1 and 3 pass as streams and kind 2 as a folder, which keeps a folder handle out
// of the stream calls and the reverse.
bool isStream(file_TFS *f) { return xfs_is_handle(f) && (f->kind == 1 || f->kind == 3); }
bool isFolder(dir_TFS *d) { return xfs_is_handle(d) && d->kind == 2; }

bool onFlashVolume(const char *path) {
  return std::strncmp(path, "/flash0", 7) == 0 || std::strncmp(path, "/flash1", 7) == 0;
}

// buf holds a folder path ending in "/" of length len; removes the folder's tree.
int removeTree(char *buf, size_t len) {
  // One buffer serves the whole recursion: a level writes an entry's name at its own len and cuts
  // it off again afterwards. With "/tmp/a/" len is 7; the folder "c" in it turns the buffer into
  // "/tmp/a/c/", and the next level runs with len 9.
  dir_TFS *d = xfs_opendir(buf);
  if (!d) return -1;
  stat_TFS st;
  // CalReadDir leaves out "." and "..", without which the recursion would enter the same folder
  // again or climb to its parent.
  while (dirent_TFS *e = CalReadDir(d, &st)) {
    const size_t n = std::strlen(e->d_name);
    // The 1 keeps room for the "/" a folder gets before it is entered.
    if (len + n + 1 > kPathBuf) {
      // With len 1000 a name of 23 characters just fits (1024) and one of 24 is refused. The
      // folder is closed before errno is set, so closing cannot overwrite the error.
      xfs_closedir(d);
      return bad(XFS_ENAMETOOLONG);
    }
    std::memcpy(buf + len, e->d_name, n + 1);
    int r;
    if (st.st_mode & XFS_S_IFDIR) {
      buf[len + n] = '/';
      buf[len + n + 1] = '\0';
      r = removeTree(buf, len + n + 1);
    } else {
      r = CalRemove(buf);
    }
    // Back to the folder's own path before the result is looked at, since the next entry and the
    // final xfs_rmdir both start from it.
    buf[len] = '\0';
    if (r != 0) {
      const int err = errno;
      xfs_closedir(d);
      return bad(err);
    }
  }
  if (xfs_closedir(d) != 0) return -1;
  if (xfs_rmdir(buf) != 0) return -1;
  // CalRemove has already synced after each file; this sync covers the removal of the folder
  // itself. By now the folder is gone even if the result is -1.
  if (onFlashVolume(buf)) return CalSync(buf) == 0 ? 0 : -1;
  return 0;
}

}  // namespace

extern "C" {

file_TFS *CalFopen(const char *path, const char *mode) { return xfs_fopen(path, mode); }

int CalFclose(file_TFS *stream) {
  if (!isStream(stream)) return bad(XFS_EBADF);
  // Flushing separately lets a failed write of buffered data be reported with its own errno. The
  // stream is closed either way, and the flush error takes precedence over the result of the
  // close.
  const int flushed = xfs_fflush(stream);
  const int flushErr = errno;
  const int closed = xfs_fclose(stream);
  if (flushed != 0) return bad(flushErr);
  return closed;
}

int CalFflush(file_TFS *stream) {
  if (!isStream(stream)) return bad(XFS_EBADF);
  return xfs_fflush(stream);
}

size_t CalFread(void *buffer, size_t size, size_t count, file_TFS *stream) {
  if (!isStream(stream)) return bad(XFS_EBADF), 0;
  return xfs_fread(buffer, size, count, stream);
}

size_t CalFwrite(const void *buffer, size_t size, size_t count, file_TFS *stream) {
  if (!isStream(stream)) return bad(XFS_EBADF), 0;
  return xfs_fwrite(buffer, size, count, stream);
}

int CalFseek(file_TFS *stream, long offset, int origin) {
  if (!isStream(stream)) return bad(XFS_EBADF);
  return xfs_fseek(stream, offset, origin);
}

long CalFtell(file_TFS *stream) {
  if (!isStream(stream)) return bad(XFS_EBADF);
  return xfs_ftell(stream);
}

int CalMkdir(const char *path, uint32_t mode) { return xfs_mkdir(path, mode); }

int CalStat(const char *path, stat_TFS *st) {
  if (!path) return bad(XFS_EFAULT);
  // The caller's structure is written only on success, and a null st turns the call into a plain
  // existence test.
  stat_TFS tmp;
  if (xfs_stat(path, &tmp) != 0) return -1;
  if (st) *st = tmp;
  return 0;
}

dir_TFS *CalOpenDir(const char *path) { return xfs_opendir(path); }

dirent_TFS *CalReadDir(dir_TFS *dir, stat_TFS *st) {
  if (!isFolder(dir)) return bad(XFS_EBADF), nullptr;
  stat_TFS tmp;
  // Null means both the end of the folder and a failed read. The entry's status goes to st only
  // for an entry that is returned, not for a skipped one.
  for (;;) {
    dirent_TFS *e = xfs_readdir_stat(dir, &tmp);
    if (!e) return nullptr;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (st) *st = tmp;
    return e;
  }
}

int CalCloseDir(dir_TFS *dir) {
  if (!isFolder(dir)) return bad(XFS_EBADF);
  return xfs_closedir(dir);
}

int CalIsDir(const char *path) {
  if (!path) return bad(XFS_EFAULT);
  stat_TFS st;
  // The result is 0 for yes and -1 for no, so it must not be used as a truth value. CalFileExists
  // below works the same way, but also sets errno to XFS_ENOENT when the path is a folder.
  if (xfs_access(path, 0) != 0 || xfs_stat(path, &st) != 0) return -1;
  return (st.st_mode & XFS_S_IFDIR) ? 0 : -1;
}

int CalFileExists(const char *path) {
  if (!path) return bad(XFS_EFAULT);
  stat_TFS st;
  if (xfs_access(path, 0) != 0 || xfs_stat(path, &st) != 0) return -1;
  return (st.st_mode & XFS_S_IFDIR) ? bad(XFS_ENOENT) : 0;
}

int CalRemove(const char *path) {
  if (xfs_unlink(path) != 0) return -1;
  // A -1 from here means that the sync failed after the file had already been removed.
  return onFlashVolume(path) ? CalSync(path) : 0;
}

int CalSync(const char *path) {
  xfs_volume *v = xfs_vol_lookup(path);
  if (!v) return -1;
  const int r = xfs_vol_sync(v);
  // The volume from the lookup is released on success and failure alike, and errno is kept across
  // the release so that the caller sees the error of the sync.
  const int err = errno;
  xfs_vol_release(v);
  errno = err;
  return r;
}

int CalRmdirRecursive(const char *path) {
  if (!path) return bad(XFS_EFAULT);
  const void* end = std::memchr(path, '\0', kPathBuf + 1);  // the length, looking no further than the buffer
  const size_t len = end ? size_t(static_cast<const char*>(end) - path) : kPathBuf + 1;
  // An empty path gets the same error as one that is too long. A path of 1024 characters passes
  // only if it ends in "/"; without it, 1023 is the longest.
  if (len == 0 || len > kPathBuf) return bad(XFS_ENAMETOOLONG);
  const bool slash = path[len - 1] == '/';
  // The "/" appended below must fit as well.
  if (!slash && len + 1 > kPathBuf) return bad(XFS_ENAMETOOLONG);
  char buf[kPathBuf + 1];
  std::memcpy(buf, path, len + 1);
  size_t n = len;
  if (!slash) {
    buf[n++] = '/';
    buf[n] = '\0';
  }
  return removeTree(buf, n);
}

}  // extern "C"
