// The card's volumes: the kit's module list, the volume table, and creating, mounting,
// formatting, erasing and write-protecting the volumes "flash0", "flash1", "tmp", "fum", "sd0".
#pragma once

#include <stdint.h>

#include "xfs/xfs.h"

namespace cal::flash {
struct QspiDevice;
}

extern "C" {

struct XFS_volume_mount_status_s {
  uint32_t formatted;       // found unformatted and formatted at mount
  uint32_t creationFailed;  // creating the volume failed
};
// The mount status of "flash0".
extern XFS_volume_mount_status_s xfsFlash0MountStatus;

// Runs the module list (requests 0 and 2) and creates "flash0", "flash1" and "tmp"; once per boot.
void FileSystemInit(void);

// The argument is the volume name (a record that starts with the name text works as well).
int XFSCreateFlashVolume(const char *volume);
int mount_TFS(const char *volume);
int XFSEraseFlashVolume(const char *volume);
void XFSRestrictWriteAccess(const char *volume);

int sdMountModule(int request, intptr_t arg, const char *name, xfs_raw_file *raw);

// The RAM volume page driver.
int XFSRamWritePages(void *buf, uint32_t firstPage, uint32_t count, const char *volume);
int XFSRamReadPages(void *buf, uint32_t firstPage, uint32_t count, const char *volume);

// The kit's module list, ended by null.
extern const xfs_module_fn xfsModuleList[];

}  // extern "C"

namespace cal::fs {

enum VolumeKind : uint8_t { kNorVolume = 1, kRamVolume = 2, kSdVolume = 3 };

struct VolumeRecord {
  const char *name;
  uint8_t kind;
  uint32_t blockSize;
  uintptr_t start;  // NOR: offset in the chip; RAM: buffer address
  uint32_t size;    // NOR 0: to the end of the chip
  int chipSelect;
  cal::flash::QspiDevice *device;
  XFS_volume_mount_status_s *status;
};

// The table record of a name (exact comparison), or null.
VolumeRecord *findVolumeRecord(const char *name);
// Readies a record's driver (RAM buffer, QSPI device and chip size); 0 or -1.
int volumeDriverSetup(VolumeRecord &v);
int probeNorFlash(VolumeRecord &v, xfs_nor_driver *out);
int createNorFtlVolume(VolumeRecord &v);
// Forgets what one boot set up (RAM volumes, the init flag): a new boot in the same process.
void resetVolumesForBoot();

}  // namespace cal::fs
