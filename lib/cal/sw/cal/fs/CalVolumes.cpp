#include "cal/fs/CalVolumes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "bsp_dma.h"
#include "cal/console/CalConsole.h"
#include "cal/fs/CalSdHost.h"
#include "cal/flash/QspiNor.h"
#include "cal/flash/RawFlash.h"
#include "cal/kernel/ExitHandler.h"

using cal::console::consolePrintf;
using cal::flash::QspiDevice;

// Only the flash0 record points here. XFSCreateFlashVolume sets one field when creation fails and
// the other when the volume had to be formatted.
XFS_volume_mount_status_s xfsFlash0MountStatus = {0, 0};

namespace cal::fs {
namespace {

constexpr uint32_t kTmpSize = 0x300000;
constexpr uint32_t kFumSize = 0xB00000;
// The RAM volumes' static buffers, in the program's static RAM.
uint8_t *const g_tmpBuffer = static_cast<uint8_t *>(BSP_StaticBuffer(kTmpSize));
uint8_t *const g_fumBuffer = static_cast<uint8_t *>(BSP_StaticBuffer(kFumSize));

// flash0 covers 0x260000 up to 0x1000000 on chip select 0. Size 0 for flash1 means that it is
// worked out from the probed chip. g_tableSizes below follows the same order, so a record added
// here needs its size there too.
VolumeRecord g_table[] = {
    {"flash0", kNorVolume, 65536, 0x260000, 0xDA0000, 0, nullptr, &xfsFlash0MountStatus},
    {"flash1", kNorVolume, 65536, 0x20000, 0, 1, nullptr, nullptr},
    {"tmp", kRamVolume, 32768, reinterpret_cast<uintptr_t>(g_tmpBuffer), kTmpSize, -1, nullptr,
     nullptr},
    {"fum", kRamVolume, 32768, reinterpret_cast<uintptr_t>(g_fumBuffer), kFumSize, -1, nullptr,
     nullptr},
    {"sd0", kSdVolume, 0, 0, 0, -1, nullptr, nullptr},
};
// Probed sizes are found again at every boot.
const uint32_t g_tableSizes[] = {0xDA0000, 0, kTmpSize, kFumSize, 0};

constexpr int kRamVolumes = 5;
constexpr size_t kRamNameMax = 16;
// A slot is free while its buffer is null. The name is the key by which the page callbacks find
// the buffer.
struct RamVolume {
  char name[kRamNameMax + 1];
  uint8_t *buffer;
  uint32_t pages;
  bool allocated;  // the driver's own buffer, released when the volume is replaced
};
RamVolume g_ram[kRamVolumes];
bool g_qspiLock = false;
bool g_initDone = false;

RamVolume *findRam(const char *name) {
  if (!name) return nullptr;
  for (RamVolume &r : g_ram)
    if (r.buffer && std::strncmp(r.name, name, kRamNameMax + 1) == 0) return &r;
  return nullptr;
}

// The chip operations of the translation layer, on the chip driver of the device record.
QspiDevice &dev(void *d) { return *static_cast<QspiDevice *>(d); }
// These adapters have the signatures that xfs_nor_driver asks for; d is the device pointer that
// probeNorFlash stores in its dev field.
int norProgram(void *d, uint32_t addr, const void *buf) {
  return dev(d).driver->programSector(dev(d), addr, static_cast<const uint8_t *>(buf));
}
int norErase(void *d, uint32_t addr) { return dev(d).driver->eraseBlock(dev(d), addr); }
int norRead(void *d, uint32_t addr, void *buf) {
  return dev(d).driver->readSector(dev(d), addr, static_cast<uint8_t *>(buf));
}
int norErased(void *d, uint32_t addr) { return dev(d).driver->sectorErased(dev(d), addr); }

int createRamVolume(VolumeRecord &v) {
  if (!v.name || v.size == 0) {
    consolePrintf("Provided RAM volume isn't valid\n");
    return -1;
  }
  if (std::strlen(v.name) > kRamNameMax) {
    consolePrintf("Name of RAM volume is too long\n");
    return -1;
  }
  // Below one page there is no volume to give.
  if (v.size < XFS_SECTOR_SIZE) {
    consolePrintf("Provided RAM volume isn't valid\n");
    return -1;
  }
  RamVolume *slot = findRam(v.name);
  if (slot) {
    // A second creation under the same name replaces the first: a heap buffer is freed, a static
    // one is left alone, and the kit forgets the old volume before the new one is added.
    if (slot->allocated) std::free(slot->buffer);
    *slot = RamVolume{};
    xfs_del_volume(v.name);
  } else {
    for (RamVolume &r : g_ram)
      if (!r.buffer) {
        slot = &r;
        break;
      }
    if (!slot) {
      consolePrintf("The maximum volumes count servicing by XFS RAM driver has been achieved\n");
      return -1;
    }
  }
  uint8_t *buf = reinterpret_cast<uint8_t *>(v.start);
  // A record without a start address gets heap memory, and the flag makes sure that only such
  // memory is ever freed.
  const bool allocated = buf == nullptr;
  if (allocated) buf = static_cast<uint8_t *>(std::malloc(v.size));
  if (!buf) {
    consolePrintf("No memory was allocated for XFS RAM volume\n");
    return -1;
  }
  // The slot is complete before the kit learns of the volume, because the read and write callbacks
  // look it up by name and fail until it is there.
  std::snprintf(slot->name, sizeof slot->name, "%s", v.name);
  slot->buffer = buf;
  // A remainder smaller than a page is not used.
  slot->pages = v.size / XFS_SECTOR_SIZE;
  slot->allocated = allocated;
  consolePrintf("Initialize TargetXFS structure\n");
  consolePrintf("Add as XFS Volume\n");
  if (xfs_add_sector_volume(v.name, slot->pages, XFSRamReadPages, XFSRamWritePages) != 0) {
    consolePrintf("Adding XFS RAM volume failed\n");
    return -1;
  }
  return 0;
}

int createSdVolume(VolumeRecord &) {
  xfs_sd_host host;
  sd::prepareHost(host);
  xfs_sd_slot *slot = xfs_sd_take_slot();
  if (!slot) return 0;  // errno 28 tells the caller
  // The callback table is copied into the slot, so the local one may end with this function.
  slot->host = host;
  std::snprintf(slot->name, sizeof slot->name, "%s", "sd0");
  return 0;
}

void mountFailureText(int err) {
  switch (err) {
    case XFS_EEXIST: TargetXFSPrintf("was already mounted.\n"); break;
    case XFS_EFAULT: TargetXFSPrintf("name equals NULL.\n"); break;
    case XFS_ENOENT:
      TargetXFSPrintf("No volume matching the specified name has been installed.\n");
      break;
    case XFS_ENAMETOOLONG:
      TargetXFSPrintf("path length exceeds PATH_MAX and _PATH_NO_TRUNC is TRUE.\n");
      break;
    default: TargetXFSPrintf("unexpected mount error (%d)\n", err); break;
  }
}

// Raw regions: the flash driver's module, seen through the kit's raw-file callbacks.
cal::flash::RawFile *raw(xfs_raw_file *f) { return static_cast<cal::flash::RawFile *>(f->ctx); }
int rawRead(xfs_raw_file *f, void *buf, int len) { return int(raw(f)->read(raw(f), buf, len)); }
int rawWrite(xfs_raw_file *f, const void *buf, int len) {
  return int(raw(f)->write(raw(f), buf, len));
}
int rawIoctl(xfs_raw_file *f, int request, intptr_t a, intptr_t b) {
  cal::flash::RawFile *rf = raw(f);
  // The driver stores the position through a pointer, while the kit expects it as the return
  // value, so it is fetched into a local and returned.
  if (request == XFS_IOCTL_TELL) {
    long pos = 0;
    const int r = rf->ioctl(rf, request, reinterpret_cast<intptr_t>(&pos), 0);
    return r == 0 ? int(pos) : r;
  }
  const int r = rf->ioctl(rf, request, a, b);
  // Closing ends the life of the object that dvrsEntry created, whatever the driver answered. The
  // raw file must not be used after that.
  if (request == XFS_IOCTL_CLOSE) {
    delete rf;
    f->ctx = nullptr;
  }
  return r;
}
int dvrsEntry(int request, intptr_t, const char *name, xfs_raw_file *out) {
  if (request != XFS_REQ_RAW_OPEN || !out) {
    // Requests other than an open are passed to the flash driver, but its answer is not used and
    // the result is -1.
    cal::flash::DvrsModule(request, nullptr);
    return -1;
  }
  auto *file = new (std::nothrow) cal::flash::RawFile;
  if (!file) return errno = XFS_ENOMEM, -1;
  cal::flash::RawOpen open{name, file};
  // Only the answer 1 means that the region was opened; for any other the object is deleted here.
  // On success it belongs to the raw file until rawIoctl closes it.
  if (cal::flash::DvrsModule(request, &open) != 1) {
    delete file;
    return -1;
  }
  *out = xfs_raw_file{file, rawRead, rawWrite, rawIoctl};
  return 0;
}

int nothingToDo(int, intptr_t, const char *, xfs_raw_file *) { return -1; }

void driverText(const char *text) { TargetXFSPrintf("%s", text); }

QspiDevice *flash0Device() {
  VolumeRecord *v = findVolumeRecord("flash0");
  if (!v || volumeDriverSetup(*v) != 0) return nullptr;
  QspiDevice *d = v->device;
  // Initialising and probing happen only while the device has no chip driver yet.
  if (!d->driver && (cal::flash::qspiInitialise(*d) != 0 || cal::flash::qspiProbe(*d) != 0))
    return nullptr;
  return d;
}

}  // namespace

// Names are compared whole and without a leading slash: "tmp" is found, "/tmp" is not.
VolumeRecord *findVolumeRecord(const char *name) {
  if (!name) return nullptr;
  for (VolumeRecord &v : g_table)
    if (std::strcmp(v.name, name) == 0) return &v;
  return nullptr;
}

int volumeDriverSetup(VolumeRecord &v) {
  if (v.kind == kRamVolume) return v.start ? 0 : -1;
  if (v.kind == kSdVolume) return 0;
  if (v.kind != kNorVolume || v.chipSelect < 0) return -1;
  // The lock is shared by the flash volumes and created once per boot. Failing to create it is
  // fatal.
  if (!g_qspiLock) {
    if (int r = cal::flash::qspiCreateLock()) TargetXFSError(100, r);
    g_qspiLock = true;
  }
  QspiDevice *d = cal::flash::qspiDevice(v.chipSelect);
  if (!d) return -1;
  cal::flash::qspiInstall(*d, v.chipSelect);
  v.device = d;
  // A 16 MB chip gives flash1 0x1000000 - 0x20000 = 0xFE0000 bytes. The size stays in the record,
  // so later calls skip the probe.
  if (v.size == 0) {
    const uint32_t capacity =
        cal::flash::qspiInitialise(*d) == 0 ? cal::flash::qspiProbeCapacity(*d) : 0;
    // A capacity not above the start is refused as well, as the subtraction below would give zero
    // or wrap around.
    if (capacity == 0 || capacity <= v.start) {
      TargetXFSPrintf("No flash chip detected (cs1)!\n");
      return -1;
    }
    v.size = uint32_t(capacity - v.start);
  }
  return 0;
}

// Fills the driver description only after the chip has answered; on -2 the caller's structure is
// left untouched and must not be read.
int probeNorFlash(VolumeRecord &v, xfs_nor_driver *out) {
  if (!v.device || cal::flash::qspiInitialise(*v.device) != 0) return -2;
  if (cal::flash::qspiProbe(*v.device) != 0 || !v.device->driver) return -2;
  *out = xfs_nor_driver{};
  out->block_size = v.blockSize;
  // For flash0 this is 0xDA0000 / 65536 = 218 blocks. Part of a block at the end would be left
  // out.
  out->num_blocks = v.size / v.blockSize;
  out->start = uint32_t(v.start);
  out->program_sector = norProgram;
  out->erase_block = norErase;
  out->read_sector = norRead;
  out->sector_erased = norErased;
  out->dev = v.device;
  out->param_a = 64;
  out->param_b = 5;
  out->param_c = 10;
  out->flags = 4;
  return 0;
}

// The results tell the steps apart: -1 without a device, -2 when the chip does not probe, -4 when
// the kit refuses the volume. XFSCreateFlashVolume prints the number.
int createNorFtlVolume(VolumeRecord &v) {
  if (!v.device) return -1;
  xfs_nor_driver drv;
  if (probeNorFlash(v, &drv) != 0) return -2;
  return xfs_nor_add_volume(v.name, &drv) == 0 ? 0 : -4;
}

void resetVolumesForBoot() {
  for (RamVolume &r : g_ram) {
    if (r.allocated) std::free(r.buffer);
    r = RamVolume{};
  }
  for (size_t i = 0; i < sizeof g_table / sizeof g_table[0]; ++i) {
    // This returns flash1 to size 0, which makes volumeDriverSetup measure the chip again.
    g_table[i].size = g_tableSizes[i];
    g_table[i].device = nullptr;
  }
  // RAM volumes do not outlive a power cycle.
  if (g_tmpBuffer) std::memset(g_tmpBuffer, 0, kTmpSize);
  if (g_fumBuffer) std::memset(g_fumBuffer, 0, kFumSize);
  xfs_reset();
  sd::resetHostForBoot();
  cal::flash::dvrsResetForBoot();
  xfsFlash0MountStatus = {0, 0};
  g_qspiLock = false;
  g_initDone = false;
}

}  // namespace cal::fs

using namespace cal::fs;

extern "C" {

// The list ends with a null entry. dvrsEntry serves raw flash regions and sdMountModule mounts the
// card, while nothingToDo answers -1 to any request.
const xfs_module_fn xfsModuleList[] = {nothingToDo, nothingToDo, nothingToDo, FsModule,
                                       nothingToDo, nothingToDo, sdModule,    dvrsEntry,
                                       sdMountModule, nullptr};

void FileSystemInit(void) {
  if (g_initDone) {
    TargetXFSPrintf("FileSystemInit called again");
    return;
  }
  g_initDone = true;
  cal::cpudriver::setRestartWriteRestrict(XFSRestrictWriteAccess);
  // The flash driver reports through the kit's hooks, as the kit's other messages do.
  cal::flash::qspiSetFatalHandler(TargetXFSError);
  cal::flash::qspiSetPrinter(driverText);
  cal::flash::dvrsSetDeviceSource(flash0Device);
  xfs_set_modules(xfsModuleList);
  xfs_run_modules(XFS_REQ_INIT, 0, nullptr);
  xfs_run_modules(XFS_REQ_START, 0, nullptr);
  TargetXFSPrintf("FileSystemInit (0x%08x)\n", 0x20002);
  for (const char *name : {"flash0", "flash1", "tmp"}) {
    errno = 0;
    const int r = XFSCreateFlashVolume(name);
    if (r != 0) {
      const int err = errno;
      TargetXFSPrintf("XFSCreateFlashVolume(/%s) failed! %d (%d, %s)\n", name, r, err,
                      std::strerror(err));
    }
  }
  TargetXFSPrintf("CAL: Filesystem initialized\n");
}

int XFSCreateFlashVolume(const char *volume) {
  VolumeRecord *v = findVolumeRecord(volume);
  if (!v) return -1;
  // An SD volume leaves here with only its slot prepared: nothing is mounted and no status is
  // recorded.
  if (v->kind == kSdVolume) return createSdVolume(*v);
  if (volumeDriverSetup(*v) != 0) return -1;
  const int created = v->kind == kRamVolume ? createRamVolume(*v) : createNorFtlVolume(*v);
  if (created != 0) {
    TargetXFSPrintf("%s volume creation failed with %d\r\n", v->name, created);
    if (v->status) v->status->creationFailed = 1;
    return created;
  }
  TargetXFSPrintf("VOL: %s\n", v->name);
  int result = 0;
  if (xfs_mount(v->name) == 0) {
    TargetXFSPrintf("mount_TFS (%s) - Successful.\n", v->name);
  } else {
    const int err = errno;
    result = -1;
    // Only this error is taken as a missing file system and leads to formatting. After any other
    // mount error the contents are left as they are.
    if (err == XFS_EINVAL) {
      TargetXFSPrintf("is unformatted\n");
      if (mount_TFS(v->name) == 0) {
        TargetXFSPrintf("Format succeeded\n");
        if (v->status) v->status->formatted = 1;
        result = 0;
      } else {
        TargetXFSPrintf("Format failed\n");
      }
    } else {
      mountFailureText(err);
    }
    if (result != 0) TargetXFSPrintf("%s volume mounting failed with %d\r\n", v->name, result);
  }
  TargetXFSPrintf("Volume %s created: %x\n", v->name, unsigned(v->start));
  TargetXFSPrintf("Volume %s size: %u\n", v->name, unsigned(v->size));
  return result;
}

// A volume with open files is left as it is, with errno 16: nothing is erased under a live file
// system. True when it is free (unmounted now, or it was not mounted).
static bool releaseVolume(const char *name) {
  // The tests run from left to right: not mounted, unmounted just now, or an unmount that failed
  // for a reason other than open files. Only XFS_EBUSY makes the volume count as not free.
  return !xfs_is_mounted(name) || xfs_unmount(name) == 0 || errno != XFS_EBUSY;
}

// Destroys the contents of the volume. NOR flash is erased block by block and gets a new
// translation layer before the format; other kinds are only formatted. The volume is mounted at
// the end.
int mount_TFS(const char *volume) {
  VolumeRecord *v = findVolumeRecord(volume);
  if (!v) return -1;
  if (!releaseVolume(v->name)) return -1;
  if (v->kind == kNorVolume) {
    bool ok = volumeDriverSetup(*v) == 0;
    xfs_nor_driver drv;
    if (ok) {
      // The kit must let go of the volume before its blocks are erased, since its translation
      // layer keeps its own data in them.
      xfs_del_volume(v->name);
      ok = probeNorFlash(*v, &drv) == 0;
    }
    // ok is tested first because drv is filled only after a successful probe. The loop stops at
    // the first block that fails.
    for (uint32_t b = 0; ok && b < drv.num_blocks; ++b) ok = xfs_nor_erase_block(&drv, b) == 0;
    if (ok && createNorFtlVolume(*v) != 0) {
      TargetXFSPrintf("recreation of the volume (%s) failed\n", v->name);
      ok = false;
    }
    if (!ok) TargetXFSPrintf("Quick format of (%s) failed\n", v->name);
  }
  if (xfs_format(v->name) != 0) {
    TargetXFSPrintf("format of (%s) failed\n", v->name);
    return -1;
  }
  if (xfs_mount(v->name) != 0) {
    const int err = errno;
    TargetXFSPrintf("Mount error! (%s) %d [%d, %s]\n", v->name, -1, err, std::strerror(err));
    return -1;
  }
  TargetXFSPrintf("mount_TFS (%s) - Successful\n", v->name);
  return 0;
}

// Leaves the flash blank and the volume unknown to the kit, so XFSCreateFlashVolume has to run
// before it can be used again. -1 is an unknown or busy volume, -2 one that is not NOR flash, -3 a
// failed driver setup, -4 a failed probe or erase.
int XFSEraseFlashVolume(const char *volume) {
  VolumeRecord *v = findVolumeRecord(volume);
  if (!v) return -1;
  if (v->kind != kNorVolume) return -2;
  if (!releaseVolume(v->name)) return -1;
  if (volumeDriverSetup(*v) != 0) return -3;
  xfs_del_volume(v->name);
  xfs_nor_driver drv;
  if (!v->device || probeNorFlash(*v, &drv) != 0) return -4;
  for (uint32_t b = 0; b < drv.num_blocks; ++b)
    if (xfs_nor_erase_block(&drv, b) != 0) return -4;
  return 0;
}

void XFSRestrictWriteAccess(const char *volume) {
  VolumeRecord *v = findVolumeRecord(volume);
  if (v && v->device && v->device->driver && v->device->driver->restrictWrite) {
    TargetXFSPrintf("Restricting write access to volume %s\n", v->name);
    // The kit refuses further writes itself, so none is left half done at the chip; a restart
    // never waits for the kit, whose holder may have crashed: the chip blocks writers all the same.
    xfs_try_set_readonly(v->name, 1);
    v->device->driver->restrictWrite(*v->device);
    return;
  }
  TargetXFSPrintf("Volume not found while restricting write access\n");
}

// Reacts only to "sd0" and answers -1 in every case, even after a successful mount. Insertion
// mounts the card; removal is only reported here.
int sdMountModule(int request, intptr_t arg, const char *name, xfs_raw_file *) {
  if (!name || std::strcmp(name, "sd0") != 0) return -1;
  if (request == XFS_REQ_MEDIA_INSERTED) {
    if (xfs_mount(name) != 0) TargetXFSPrintf(" errno: %d, %s\n", errno, std::strerror(errno));
  } else if (request == XFS_REQ_MEDIA_REMOVED) {
    TargetXFSPrintf("Removed: %s, %d\n", name, int(arg));
    TargetXFSPrintf("TargetXFSSdEvent: %s, %d\n", name, 11);
  }
  return -1;
}

static int ramPages(void *buf, uint32_t first, uint32_t count, const char *volume, bool write) {
  const char *op = write ? "write_pages" : "read_pages";
  // Only a warning: memcpy copes with any alignment, so the copy still goes ahead.
  if (reinterpret_cast<uintptr_t>(buf) % 32 != 0)
    consolePrintf("XFS RAM driver - %s: input buffer unaligned!\n", op);
  RamVolume *r = findRam(volume);
  if (!r) {
    consolePrintf("XFS RAM driver - %s: provided volume isn't valid!\n", op);
    return -1;
  }
  // Added in 64 bits because a 32-bit sum could wrap: page 0xFFFFFFFF with count 2 would become 1
  // and pass the test. A range ending exactly at the last page is allowed.
  if (uint64_t(first) + count > r->pages) {
    consolePrintf("XFS RAM driver - %s: page out of bounds!\n", op);
    return -1;
  }
  uint8_t *at = r->buffer + size_t(first) * XFS_SECTOR_SIZE;
  if (write)
    std::memcpy(at, buf, size_t(count) * XFS_SECTOR_SIZE);
  else
    std::memcpy(buf, at, size_t(count) * XFS_SECTOR_SIZE);
  return 0;
}

int XFSRamWritePages(void *buf, uint32_t firstPage, uint32_t count, const char *volume) {
  return ramPages(buf, firstPage, count, volume, true);
}

int XFSRamReadPages(void *buf, uint32_t firstPage, uint32_t count, const char *volume) {
  return ramPages(buf, firstPage, count, volume, false);
}

}  // extern "C"
