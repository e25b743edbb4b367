// TargetXFS, the card's file-system kit: POSIX-style streams and folders over power-loss-safe
// flash volumes, RAM volumes and raw regions. Plain C interface; errno carries the kit's numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// errno values of the kit (the card's runtime library numbering).
#define XFS_ENOENT 2
#define XFS_EIO 5
#define XFS_ENXIO 6
#define XFS_EBADF 9
#define XFS_ENOMEM 12
#define XFS_EACCES 13
#define XFS_EFAULT 14
#define XFS_EBUSY 16
#define XFS_EEXIST 17
#define XFS_ENOTDIR 20
#define XFS_EISDIR 21
#define XFS_EINVAL 22
#define XFS_EMFILE 24
#define XFS_ENOSPC 28
#define XFS_ESPIPE 29
#define XFS_EROFS 30
#define XFS_ENOTEMPTY 90
#define XFS_ENAMETOOLONG 91

// Mode bits of the stat record.
#define XFS_S_IFDIR 0x2000u
#define XFS_S_IFREG 0x8000u
#define XFS_S_IFMT 0xF000u

#define XFS_PATH_MAX 1024
#define XFS_NAME_MAX 255
#define XFS_VOLNAME_MAX 16
#define XFS_SECTOR_SIZE 512

#define XFS_SEEK_SET 0
#define XFS_SEEK_CUR 1
#define XFS_SEEK_END 2

typedef struct stat_TFS {
  uint32_t st_mode;
  uint32_t st_size;
  uint32_t st_ino;
} stat_TFS;

typedef struct dirent_TFS {
  char d_name[XFS_NAME_MAX + 1];
} dirent_TFS;

// Streams and folder streams share one handle table; a handle is an element of it.
typedef struct xfs_handle {
  int kind;    // 0 free, 1 stream, 2 folder stream, 3 raw region
  void *impl;  // kit-internal state
} xfs_handle;
typedef xfs_handle file_TFS;
typedef xfs_handle dir_TFS;

#define XFS_MAX_HANDLES 48

// 1 when p is an element of the kit's handle table (in use or not), else 0.
int xfs_is_handle(const void *p);

// Streams.
file_TFS *xfs_fopen(const char *path, const char *mode);
size_t xfs_fread(void *buf, size_t size, size_t count, file_TFS *f);
size_t xfs_fwrite(const void *buf, size_t size, size_t count, file_TFS *f);
int xfs_fflush(file_TFS *f);
int xfs_fclose(file_TFS *f);
int xfs_fseek(file_TFS *f, long offset, int origin);
long xfs_ftell(file_TFS *f);

// Folders and entries.
dir_TFS *xfs_opendir(const char *path);
// Next entry ("." and ".." first); its stat is copied when st is given; null at the end.
dirent_TFS *xfs_readdir_stat(dir_TFS *d, stat_TFS *st);
int xfs_closedir(dir_TFS *d);
int xfs_mkdir(const char *path, uint32_t mode);
int xfs_rmdir(const char *path);
int xfs_stat(const char *path, stat_TFS *st);
int xfs_access(const char *path, int amode);
int xfs_unlink(const char *path);

// Volumes. Names are given with or without the leading "/".
int xfs_mount(const char *name);
int xfs_unmount(const char *name);
// Formats a volume's file system (unmounting it first); refused while a stream or folder of it is
// open (16) and on a read-only volume (30). The volume is left unmounted.
int xfs_format(const char *name);
// Volume lookup of a path: locks the volume; release with xfs_vol_release.
typedef struct xfs_volume xfs_volume;
xfs_volume *xfs_vol_lookup(const char *path);
void xfs_vol_release(xfs_volume *v);
// The flush ("sync") request: every open stream's data and all metadata reach the medium.
int xfs_vol_sync(xfs_volume *v);
int xfs_is_mounted(const char *name);
// Removes a volume (unmounting it first); 0, or -1 with errno 2 / 16.
int xfs_del_volume(const char *name);
// Refuses every further write to the volume (errno 30).
int xfs_set_readonly(const char *name, int readonly);
// The same without waiting: -1 with errno 16 while the kit is held.
int xfs_try_set_readonly(const char *name, int readonly);

// Forgets every volume, handle, module list and lock without touching a medium: a new boot of
// the simulated board in the same process (the kernel objects of the old boot are gone).
void xfs_reset(void);

// A volume of 512-byte sectors served by page callbacks (RAM volumes).
typedef int (*xfs_page_fn)(void *buf, uint32_t first_page, uint32_t count, const char *volume);
int xfs_add_sector_volume(const char *name, uint32_t sectors, xfs_page_fn read_pages,
                          xfs_page_fn write_pages);

// NOR flash translation-layer driver record: geometry and the chip's sector operations
// (addresses are byte offsets in the chip). Operations answer 0 on success.
typedef struct xfs_nor_driver {
  uint32_t block_size;
  uint32_t num_blocks;
  uint32_t start;
  int (*program_sector)(void *dev, uint32_t addr, const void *buf512);
  int (*erase_block)(void *dev, uint32_t addr);
  int (*read_sector)(void *dev, uint32_t addr, void *buf512);
  int (*sector_erased)(void *dev, uint32_t addr);  // 1 erased, 0 not, <0 failure
  void *dev;
  uint32_t param_a, param_b, param_c;  // 64, 5, 10 on the card
  uint32_t flags;                      // 4 on the card
} xfs_nor_driver;

// Builds a NOR translation-layer volume from the record and adds it under name; 0, or -1 with
// errno 22 (fewer than 7 blocks, bad geometry), 17 (name taken) or 12.
int xfs_nor_add_volume(const char *name, const xfs_nor_driver *drv);
// Erases one block of a NOR volume's geometry (index from the volume start), 0 or -1.
int xfs_nor_erase_block(const xfs_nor_driver *drv, uint32_t block);

// Module list: the kit sends each module its requests.
#define XFS_REQ_INIT 0
#define XFS_REQ_START 2
#define XFS_REQ_MEDIA_INSERTED 17
#define XFS_REQ_MEDIA_REMOVED 18
#define XFS_REQ_RAW_OPEN 20

// A raw region opened through a module: the module fills the callbacks and the context.
typedef struct xfs_raw_file {
  void *ctx;
  int (*read)(struct xfs_raw_file *f, void *buf, int len);
  int (*write)(struct xfs_raw_file *f, const void *buf, int len);
  int (*ioctl)(struct xfs_raw_file *f, int request, intptr_t a, intptr_t b);
} xfs_raw_file;

// Raw-region control requests.
#define XFS_IOCTL_ERASE 6
#define XFS_IOCTL_CLOSE 19
#define XFS_IOCTL_FLUSH 26
#define XFS_IOCTL_SEEK 27
#define XFS_IOCTL_TELL 32
#define XFS_IOCTL_ACCESS 37
#define XFS_ACCESS_RDONLY 0
#define XFS_ACCESS_WRONLY 1
#define XFS_ACCESS_RDWR 2

// A module answers 0 when it handled the request (for 20: filled *raw), -1 otherwise.
// arg: request 18 the slot number; name: the region or volume; raw: request 20 only.
typedef int (*xfs_module_fn)(int request, intptr_t arg, const char *name, xfs_raw_file *raw);
// Installs the program's module list, ended by a null entry.
void xfs_set_modules(const xfs_module_fn *list);
// Runs every module of the list with the request.
void xfs_run_modules(int request, intptr_t arg, const char *name);

// The kit's own modules, for the program's list.
int FsModule(int request, intptr_t arg, const char *name, xfs_raw_file *raw);
int sdModule(int request, intptr_t arg, const char *name, xfs_raw_file *raw);

// SD driver slots (the host callbacks and the card layer): see xfs/xfs_sd.h.

// Print and fatal-error hooks that the program supplies (the locks are in xfs_port.h).
void TargetXFSPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void TargetXFSError(long code, long arg) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
