// The normal road: boot the firmware from flash, or enter fallback mode and try once more.
#pragma once

#include "cal/fs/CalVolumes.h"
#include "cal/kernel/SystemWatchdog.h"
#include "fallback_reason.h"
#include "fallback_road.h"
#include "kesh/storage.h"

namespace quarn {

// Hands off to the firmware, or returns when the card must restart. The watchdog (when there is
// one) is stopped only while fallback mode runs.
void normalRoad(kesh::storage& bootKeystore, IRecovery& recovery, XFS_volume_mount_status_s& flash0,
                cal::cpudriver::ISystemWatchdogTimer* watchdog);

}  // namespace quarn
