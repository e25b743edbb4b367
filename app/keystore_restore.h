// The normal road's keystore restore: in the enforced mode a system keystore that lost the device
// certificate is restored from its backup on flash1 before the flash boot reads it.
#pragma once

#include "cal/fs/CalVolumes.h"
#include "kesh/storage.h"

namespace quarn {

// Whether the restore applies: enforced mode, no device certificate in the system keystore, and
// flash0 was created.
bool keystoreRestoreNeeded(const XFS_volume_mount_status_s& flash0);
// Restores (or says why it could not), reopens the system keystore read-write and answers it: the
// keystore the boot reads, whatever it holds.
kesh::storage* restoreSystemKeystore();

}  // namespace quarn
