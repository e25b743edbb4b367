// The kit's POSIX-style interface: volumes by name, one handle table for streams and folder
// streams, raw regions through the module list, errno in the kit's numbering.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "kit_internal.h"
#include "xfs/logfs.h"
#include "xfs/xfs.h"
#include "xfs/xfs_port.h"

// Maps C calls on paths and handles to the file system of a named volume, or to a raw region
// served by a module. Path calls split off the volume name, run a file-system operation on the
// rest and turn its negative errno into -1 plus errno. An open call puts a heap-allocated stream
// into the fixed handle table, and later calls check the handle before using that stream. One kit
// lock covers the volume map and file-system work. A volume must be added, then mounted, before
// its paths resolve, and it cannot be unmounted while handles on it are open.
struct xfs_volume {
  std::string name;
  std::unique_ptr<xfs::BlockDevice> dev;
  std::unique_ptr<xfs::LogFs> fs;
  xfs_port::SemHandle sem = nullptr;  // the translation layer's semaphore (NOR volumes)
  int handles = 0;
};

namespace {

using xfs::LogFs;

// A stream is either a volume file (vol and file set) or a raw region (raw and rawFile set); raw
// streams have no volume and do not count in its handles. The handle's impl owns the object.
struct Stream {
  xfs_volume *vol = nullptr;
  LogFs::File *file = nullptr;
  bool raw = false;
  xfs_raw_file rawFile{};
};

// Holds the position as the last name returned, not as an index, so the next call can continue
// after that name even if entries came or went. ent is the buffer that readdir returns,
// overwritten by the next call and gone after closedir.
struct DirStream {
  xfs_volume *vol = nullptr;
  uint32_t ino = 0;
  int phase = 0;  // 0 ".", 1 "..", 2 the entries
  std::string last;
  dirent_TFS ent{};
};

xfs_handle g_handles[XFS_MAX_HANDLES];
std::map<std::string, std::unique_ptr<xfs_volume>> g_volumes;
const xfs_module_fn *g_modules = nullptr;
xfs_port::SemHandle g_lock = nullptr;
unsigned g_ftlCounter = 0;

int fail(int err) {
  errno = err;
  return -1;
}

// The kit's own lock around its tables and volumes.
// Made on first use: the kit has no start of its own.
xfs_port::SemHandle kitLock() {
  if (!g_lock) g_lock = xfs_port::semCreate("xfs_kit");
  return g_lock;
}
void lockKit() { xfs_port::semPend(kitLock(), 1); }
void unlockKit() { xfs_port::semPost(g_lock); }
bool tryLockKit() { return xfs_port::semPend(kitLock(), 0) == 0; }

// The lock is not re-entrant: with a semaphore count of 1, a holder that takes it again waits for
// itself. Code under a Guard must therefore not call a kit function that takes another.
class Guard {
 public:
  Guard() { lockKit(); }
  ~Guard() { unlockKit(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

// "/vol/rest" or "vol": the volume name without the slash.
std::string volumeName(const char *name) { return name[0] == '/' ? name + 1 : name; }

// Checks a path argument; 0 or an errno.
int checkPath(const char *path) {
  if (!path) return XFS_EFAULT;
  // The scan stops at 1025 characters, enough to tell a path of 1024, which is accepted, from a
  // longer one without reading further.
  const size_t n = strnlen(path, XFS_PATH_MAX + 1);
  if (n > XFS_PATH_MAX) return XFS_ENAMETOOLONG;
  if (n == 0) return XFS_ENOENT;
  return 0;
}

// Splits "/vol/rest" onto a mounted volume; 0 or an errno.
int split(const char *path, xfs_volume **vol, std::string *rest) {
  if (int e = checkPath(path)) return e;
  // "/flash/a/b" gives volume "flash" and rest "a/b"; "/flash" gives an empty rest, the volume
  // root.
  if (path[0] != '/') return XFS_ENOENT;
  const char *slash = std::strchr(path + 1, '/');
  std::string name = slash ? std::string(path + 1, slash) : std::string(path + 1);
  auto it = g_volumes.find(name);
  // An unmounted volume answers like an unknown one. The outputs are set only on success.
  if (it == g_volumes.end() || !it->second->fs->mounted()) return XFS_ENOENT;
  *vol = it->second.get();
  *rest = slash ? slash + 1 : "";
  return 0;
}

// Returns null when the table is full and leaves errno to the caller, which also keeps ownership
// of impl until it has a handle.
xfs_handle *takeHandle(int kind, void *impl) {
  for (xfs_handle &h : g_handles) {
    if (h.kind == 0) {
      h.kind = kind;
      h.impl = impl;
      return &h;
    }
  }
  return nullptr;
}

Stream *stream(file_TFS *f) {
  // The address check comes first, so kind is read only from a real element of the table.
  if (!xfs_is_handle(f) || (f->kind != 1 && f->kind != 3)) return nullptr;
  return static_cast<Stream *>(f->impl);
}

DirStream *folder(dir_TFS *d) {
  if (!xfs_is_handle(d) || d->kind != 2) return nullptr;
  return static_cast<DirStream *>(d->impl);
}

// Only clears the table entry; the caller deletes the object that impl pointed to.
void freeHandle(xfs_handle *h) {
  h->kind = 0;
  h->impl = nullptr;
}

bool parseMode(const char *mode, unsigned *flags, int *access) {
  if (!mode) return false;
  unsigned f = 0;
  switch (mode[0]) {
    case 'r': f = LogFs::kRead; break;
    case 'w': f = LogFs::kWrite | LogFs::kCreate | LogFs::kTruncate; break;
    case 'a': f = LogFs::kWrite | LogFs::kCreate | LogFs::kAppend; break;
    default: return false;
  }
  // A "+" adds to the base flags: "r+" reads and writes but does not create, while "w+" still
  // creates and truncates. Characters other than "+" and "b" are refused, and the outputs then
  // stay unset.
  for (const char *p = mode + 1; *p; ++p) {
    if (*p == '+')
      f |= LogFs::kRead | LogFs::kWrite;
    else if (*p != 'b')
      return false;
  }
  *flags = f;
  *access = (f & LogFs::kRead) && (f & LogFs::kWrite) ? XFS_ACCESS_RDWR
            : (f & LogFs::kWrite)                      ? XFS_ACCESS_WRONLY
                                                       : XFS_ACCESS_RDONLY;
  return true;
}

file_TFS *openRaw(const char *path, int access) {
  const std::string name = volumeName(path);
  // Preset for the two exits that find no taker: no module list, or no module that answers 0.
  errno = XFS_ENOENT;
  if (!g_modules) return nullptr;
  auto s = std::make_unique<Stream>();
  s->raw = true;
  for (const xfs_module_fn *m = g_modules; *m; ++m) {
    if ((*m)(XFS_REQ_RAW_OPEN, 0, name.c_str(), &s->rawFile) != 0) continue;
    xfs_raw_file &rf = s->rawFile;
    // The module learns the access mode only after it has opened the region, since the open
    // request does not carry it.
    if (rf.ioctl) rf.ioctl(&rf, XFS_IOCTL_ACCESS, access, 0);
    xfs_handle *h = takeHandle(3, s.get());
    if (!h) {
      // The module has already opened the region, so it must be told to close it; the unique_ptr
      // frees the stream.
      if (rf.ioctl) rf.ioctl(&rf, XFS_IOCTL_CLOSE, 0, 0);
      errno = XFS_EMFILE;
      return nullptr;
    }
    // From here the handle table owns the stream.
    s.release();
    return h;
  }
  return nullptr;
}

// Reads or writes size * count bytes of a stream; the items done.
template <typename Op>
size_t transfer(file_TFS *f, bool haveBuffer, size_t size, size_t count, Op op) {
  Stream *s = stream(f);
  if (!s) return errno = XFS_EBADF, 0;
  // Tested before the buffer, so a transfer of nothing succeeds with a null buffer; it also keeps
  // the division below from dividing by zero.
  if (size == 0 || count == 0) return 0;
  // Dividing instead of multiplying avoids overflow and keeps the byte count within an int, as the
  // raw callbacks need. With size 512, up to 4194303 items pass.
  if (!haveBuffer || count > size_t(INT32_MAX) / size) return errno = XFS_EINVAL, 0;
  Guard g;
  const int r = op(s, size * count);
  if (r < 0) {
    if (!s->raw) errno = -r;  // a raw region sets errno itself
    return 0;
  }
  // Only whole items are reported: 10 bytes with size 4 count as 2.
  return size_t(r) / size;
}

// Runs a call of the volume's file system on the rest of a path; 0 or -1 with errno.
template <typename Op>
int onPath(const char *path, Op op) {
  Guard g;
  xfs_volume *vol = nullptr;
  std::string rest;
  if (int e = split(path, &vol, &rest)) return fail(e);
  const int r = op(*vol->fs, rest);
  return r ? fail(-r) : 0;
}

xfs_volume *findVolume(const char *name, int *err) {
  if (!name) return *err = XFS_EFAULT, nullptr;
  const std::string n = volumeName(name);
  if (n.size() > XFS_VOLNAME_MAX) return *err = XFS_ENAMETOOLONG, nullptr;
  // Unlike split, this also finds unmounted volumes, which mount and format need.
  auto it = g_volumes.find(n);
  if (it == g_volumes.end()) return *err = XFS_ENOENT, nullptr;
  return it->second.get();
}

// Runs op on a registered volume under the kit's lock; 0 or -1 with errno (op answers an errno).
template <typename Op>
int onVolumeLocked(const char *name, Op op) {
  int err = 0;
  xfs_volume *v = findVolume(name, &err);
  if (!v) return fail(err);
  err = op(*v);
  return err ? fail(err) : 0;
}

template <typename Op>
int onVolume(const char *name, Op op) {
  Guard g;
  return onVolumeLocked(name, op);
}

}  // namespace

extern "C" {

int xfs_is_handle(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p), lo = reinterpret_cast<uintptr_t>(g_handles);
  // The remainder test rejects pointers into the middle of an element. Comparing integers keeps
  // the test defined for pointers from outside the table.
  return a >= lo && a < lo + sizeof g_handles && (a - lo) % sizeof(xfs_handle) == 0;
}

file_TFS *xfs_fopen(const char *path, const char *mode) {
  unsigned flags = 0;
  int access = 0;
  if (int e = checkPath(path)) return errno = e, nullptr;
  if (!parseMode(mode, &flags, &access)) return errno = XFS_EINVAL, nullptr;
  Guard g;
  xfs_volume *vol = nullptr;
  std::string rest;
  if (split(path, &vol, &rest) != 0) {
    // Only a single name that matches no registered volume is tried as a raw region. An unmounted
    // volume's own name, or any path with a further slash, fails with 2.
    const char *slash = std::strchr(path + 1, '/');
    if (slash || g_volumes.count(volumeName(path))) return errno = XFS_ENOENT, nullptr;
    return openRaw(path, access);
  }
  LogFs::File *file = nullptr;
  if (int r = vol->fs->open(rest, flags, &file)) return errno = -r, nullptr;
  auto s = std::make_unique<Stream>();
  s->vol = vol;
  s->file = file;
  xfs_handle *h = takeHandle(1, s.get());
  if (!h) {
    // Without a handle nothing could close the file later, so it is closed here.
    vol->fs->close(file);
    return errno = XFS_EMFILE, nullptr;
  }
  s.release();
  ++vol->handles;
  return h;
}

size_t xfs_fread(void *buf, size_t size, size_t count, file_TFS *f) {
  return transfer(f, buf != nullptr, size, count, [&](Stream *s, size_t want) {
    // A raw region lacking the callback yields -1, which transfer turns into 0 items.
    return s->raw ? (s->rawFile.read ? s->rawFile.read(&s->rawFile, buf, int(want)) : -1)
                  : s->file->read(buf, uint32_t(want));
  });
}

size_t xfs_fwrite(const void *buf, size_t size, size_t count, file_TFS *f) {
  return transfer(f, buf != nullptr, size, count, [&](Stream *s, size_t want) {
    return s->raw ? (s->rawFile.write ? s->rawFile.write(&s->rawFile, buf, int(want)) : -1)
                  : s->file->write(buf, uint32_t(want));
  });
}

int xfs_fflush(file_TFS *f) {
  Stream *s = stream(f);
  if (!s) return fail(XFS_EBADF);
  Guard g;
  if (s->raw) return s->rawFile.ioctl ? s->rawFile.ioctl(&s->rawFile, XFS_IOCTL_FLUSH, 0, 0) : 0;
  int r = s->file->commit();
  return r ? fail(-r) : 0;
}

int xfs_fclose(file_TFS *f) {
  Stream *s = stream(f);
  if (!s) return fail(XFS_EBADF);
  Guard g;
  int rc = 0;
  if (s->raw) {
    rc = s->rawFile.ioctl ? s->rawFile.ioctl(&s->rawFile, XFS_IOCTL_CLOSE, 0, 0) : 0;
  } else {
    int r = s->vol->fs->close(s->file);
    --s->vol->handles;
    if (r) rc = fail(-r);
  }
  // The handle and stream go even when the close reported an error, so the caller must not retry
  // with the same handle.
  freeHandle(f);
  delete s;
  return rc;
}

int xfs_fseek(file_TFS *f, long offset, int origin) {
  Stream *s = stream(f);
  if (!s) return fail(XFS_EBADF);
  Guard g;
  if (s->raw)
    return s->rawFile.ioctl ? s->rawFile.ioctl(&s->rawFile, XFS_IOCTL_SEEK, offset, origin)
                            : fail(XFS_ESPIPE);
  int r = s->file->seek(offset, origin);
  return r ? fail(-r) : 0;
}

long xfs_ftell(file_TFS *f) {
  Stream *s = stream(f);
  if (!s) return fail(XFS_EBADF);
  Guard g;
  if (s->raw)
    return s->rawFile.ioctl ? s->rawFile.ioctl(&s->rawFile, XFS_IOCTL_TELL, 0, 0) : fail(XFS_ESPIPE);
  return long(s->file->tell());
}

dir_TFS *xfs_opendir(const char *path) {
  Guard g;
  xfs_volume *vol = nullptr;
  std::string rest;
  if (int e = split(path, &vol, &rest)) return errno = e, nullptr;
  uint32_t ino = 0;
  if (int r = vol->fs->lookupDir(rest, &ino)) return errno = -r, nullptr;
  auto d = std::make_unique<DirStream>();
  d->vol = vol;
  // The folder is kept by inode number and passed to nextEntry on each read, so no pointer into
  // the file system is held.
  d->ino = ino;
  xfs_handle *h = takeHandle(2, d.get());
  if (!h) return errno = XFS_EMFILE, nullptr;
  d.release();
  ++vol->handles;
  return h;
}

dirent_TFS *xfs_readdir_stat(dir_TFS *h, stat_TFS *st) {
  DirStream *d = folder(h);
  if (!d) return errno = XFS_EBADF, nullptr;
  Guard g;
  xfs::FileStat fst;
  std::string name;
  // The first two calls make up "." and ".." without asking the file system; both carry the
  // folder's own inode number.
  if (d->phase < 2) {
    name = d->phase == 0 ? "." : "..";
    fst = {XFS_S_IFDIR | 0777, 0, d->ino};
    ++d->phase;
  } else {
    int r = d->vol->fs->nextEntry(d->ino, d->last, &name, &fst);
    if (r <= 0) {
      // The end of the folder leaves errno alone, so a caller that clears it first can tell the
      // end from a failure.
      if (r < 0) errno = -r;
      return nullptr;
    }
    d->last = name;
  }
  std::snprintf(d->ent.d_name, sizeof d->ent.d_name, "%s", name.c_str());
  if (st) *st = {fst.mode, fst.size, fst.ino};
  return &d->ent;
}

int xfs_closedir(dir_TFS *h) {
  DirStream *d = folder(h);
  if (!d) return fail(XFS_EBADF);
  Guard g;
  --d->vol->handles;
  freeHandle(h);
  delete d;
  return 0;
}

int xfs_mkdir(const char *path, uint32_t mode) {
  return onPath(path, [&](LogFs &fs, const std::string &rest) { return fs.mkdir(rest, mode); });
}

int xfs_rmdir(const char *path) {
  return onPath(path, [](LogFs &fs, const std::string &rest) { return fs.rmdir(rest); });
}

int xfs_stat(const char *path, stat_TFS *st) {
  return onPath(path, [&](LogFs &fs, const std::string &rest) {
    xfs::FileStat fst;
    const int r = fs.stat(rest, &fst);
    // st may be null; xfs_access relies on this to ask only whether the path exists.
    if (r == 0 && st) *st = {fst.mode, fst.size, fst.ino};
    return r;
  });
}

int xfs_access(const char *path, int) { return xfs_stat(path, nullptr); }

int xfs_unlink(const char *path) {
  return onPath(path, [](LogFs &fs, const std::string &rest) { return fs.unlink(rest); });
}

// Volumes.

int xfs_mount(const char *name) {
  return onVolume(name, [](xfs_volume &v) {
    return v.fs->mounted() ? XFS_EEXIST : -v.fs->mount();
  });
}

int xfs_unmount(const char *name) {
  return onVolume(name, [](xfs_volume &v) {
    if (!v.fs->mounted()) return XFS_ENOENT;
    // Open streams hold bare pointers to the volume and its files, so it must stay mounted until
    // they are closed.
    if (v.handles) return XFS_EBUSY;
    v.fs->unmount();
    return 0;
  });
}

int xfs_format(const char *name) {
  return onVolume(name, [](xfs_volume &v) {
    // Both refusals come before the unmount, so a refused format leaves the volume as it was.
    if (v.handles) return XFS_EBUSY;
    if (v.fs->readOnly()) return XFS_EROFS;
    if (v.fs->mounted()) v.fs->unmount();
    return -v.fs->format();
  });
}

int xfs_is_mounted(const char *name) {
  // onVolume sets errno for an unknown name, but a plain query should not disturb the caller's
  // errno.
  const int saved = errno;
  bool mounted = false;
  onVolume(name, [&](xfs_volume &v) { return mounted = v.fs->mounted(), 0; });
  errno = saved;
  return mounted;
}

int xfs_set_readonly(const char *name, int readonly) {
  return onVolume(name, [&](xfs_volume &v) { return v.fs->setReadOnly(readonly != 0), 0; });
}

int xfs_try_set_readonly(const char *name, int readonly) {
  if (!tryLockKit()) return fail(XFS_EBUSY);
  const int r = onVolumeLocked(name, [&](xfs_volume &v) { return v.fs->setReadOnly(readonly != 0), 0; });
  unlockKit();
  return r;
}

xfs_volume *xfs_vol_lookup(const char *path) {
  // On success the lock stays held after the return, so the caller must pair this with
  // xfs_vol_release. On failure it is given back first, and errno is set afterwards so that
  // unlocking cannot change it.
  lockKit();
  xfs_volume *vol = nullptr;
  std::string rest;
  if (int e = split(path, &vol, &rest)) {
    unlockKit();
    errno = e;
    return nullptr;
  }
  return vol;
}

void xfs_vol_release(xfs_volume *v) {
  // Null comes from a failed lookup, which holds no lock.
  if (v) unlockKit();
}

int xfs_vol_sync(xfs_volume *v) {
  if (!v) return fail(XFS_ENOENT);
  // Takes no lock itself; it is meant to run between lookup and release, which hold it.
  int r = v->fs->sync();
  return r ? fail(-r) : 0;
}

int xfs_del_volume(const char *name) {
  return onVolume(name, [](xfs_volume &v) {
    if (v.handles) return XFS_EBUSY;
    if (v.fs->mounted()) v.fs->unmount();
    // Sector volumes have no semaphore, and the host port's semDelete aborts on a null handle.
    if (v.sem) xfs_port::semDelete(&v.sem);
    // The key is a copy because v.name is destroyed together with the volume.
    g_volumes.erase(std::string(v.name));  // v is gone after this
    return 0;
  });
}

static int addVolume(const char *name, std::unique_ptr<xfs::BlockDevice> dev,
                     xfs_port::SemHandle sem) {
  auto v = std::make_unique<xfs_volume>();
  v->name = name;
  v->dev = std::move(dev);
  // LogFs takes the device by reference, so the device must already sit in v. Both live on the
  // heap and keep their addresses when v moves into the map. The new volume starts unmounted.
  v->fs = std::make_unique<xfs::LogFs>(*v->dev);
  v->sem = sem;
  g_volumes[v->name] = std::move(v);
  return 0;
}

static int checkNewName(const char *name) {
  if (!name || !*name) return XFS_EINVAL;
  if (std::strlen(name) > XFS_VOLNAME_MAX) return XFS_ENAMETOOLONG;
  // split ends a volume name at the first slash, so a name containing one could never be reached
  // by a path.
  if (std::strchr(name, '/')) return XFS_EINVAL;
  if (g_volumes.count(name)) return XFS_EEXIST;
  return 0;
}

int xfs_add_sector_volume(const char *name, uint32_t sectors, xfs_page_fn readPages,
                          xfs_page_fn writePages) {
  Guard g;
  if (int e = checkNewName(name)) return fail(e);
  if (!readPages || !writePages) return fail(XFS_EINVAL);
  return addVolume(name, std::make_unique<xfs::SectorDevice>(name, sectors, readPages, writePages),
                   nullptr);
}

int xfs_nor_add_volume(const char *name, const xfs_nor_driver *drv) {
  Guard g;
  if (int e = checkNewName(name)) return fail(e);
  // Blocks must be whole 512-byte sectors because NorDevice programs sector by sector. The end is
  // computed in 64 bits: 65536 blocks of 65536 bytes from 0 come to exactly 0x100000000 and pass,
  // where 32 bits would wrap to 0.
  if (!drv || !drv->program_sector || !drv->erase_block || !drv->read_sector ||
      drv->block_size < 4096 || drv->block_size % XFS_SECTOR_SIZE ||
      drv->num_blocks < LogFs::kMinBlocks ||
      uint64_t(drv->start) + uint64_t(drv->block_size) * drv->num_blocks > 0x100000000ull)
    return fail(XFS_EINVAL);
  char semName[16];
  // Names run from FTLNOR00 to FTLNOR99 and then start over.
  std::snprintf(semName, sizeof semName, "FTLNOR%02u", g_ftlCounter);
  g_ftlCounter = (g_ftlCounter + 1) % 100;
  xfs_port::SemHandle sem = xfs_port::semCreate(semName);
  return addVolume(name, std::make_unique<xfs::NorDevice>(*drv), sem);
}

int xfs_nor_erase_block(const xfs_nor_driver *drv, uint32_t block) {
  if (!drv || !drv->erase_block || block >= drv->num_blocks) return fail(XFS_EINVAL);
  return drv->erase_block(drv->dev, drv->start + block * drv->block_size) == 0 ? 0 : fail(XFS_EIO);
}

void xfs_reset(void) {
  for (xfs_handle &h : g_handles) {
    // impl is a void pointer, so kind must pick the type to delete.
    if (h.kind == 2) delete static_cast<DirStream *>(h.impl);
    if (h.kind == 1 || h.kind == 3) delete static_cast<Stream *>(h.impl);
    freeHandle(&h);
  }
  g_volumes.clear();
  g_modules = nullptr;
  xfs::sdReset();
  // The lock is dropped without semDelete, since its kernel object belonged to the old boot; the
  // next lockKit creates a new one.
  g_lock = nullptr;
  g_ftlCounter = 0;
}

// Modules.

void xfs_set_modules(const xfs_module_fn *list) { g_modules = list; }

void xfs_run_modules(int request, intptr_t arg, const char *name) {
  if (!g_modules) return;
  // Answers are ignored and raw is null, so a raw open has to go through openRaw instead.
  for (const xfs_module_fn *m = g_modules; *m; ++m) (*m)(request, arg, name, nullptr);
}

int FsModule(int request, intptr_t, const char *, xfs_raw_file *) {
  if (request == XFS_REQ_INIT) kitLock();
  return -1;
}

}  // extern "C"
