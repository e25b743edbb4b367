// The normal road: the boot counter, the flash boot and the hand-off, or fallback mode and one
// more try.
#include "normal_road.h"

#include "boot_counter.h"
#include "console.h"
#include "flash_load.h"

namespace quarn {

namespace {

bool runFallback(IRecovery& recovery, FallbackReason& reason, XFS_volume_mount_status_s& flash0,
                 cal::cpudriver::ISystemWatchdogTimer* watchdog) {
  if (watchdog) watchdog->stop();
  const bool served = recovery.start(reason, flash0);
  if (watchdog) watchdog->resume();
  return served;
}

void cannotBoot(const unsigned long* entry) {
  logWithPrefix(kPrefix, "Cannot boot from address %p.\r\n\r\n", static_cast<const void*>(entry));
}

}  // namespace

void normalRoad(kesh::storage& bootKeystore, IRecovery& recovery, XFS_volume_mount_status_s& flash0,
                cal::cpudriver::ISystemWatchdogTimer* watchdog) {
  FallbackReason reason = FallbackReason::ProductionTest;
  if (flash0.creationFailed == 1 || flash0.formatted == 1) {
    print_syncro("Volume flash0 mount was either unsuccessful or flash0 was unformatted, starting fallback mode\r\n");
    reason = FallbackReason::Flash0MountFailed;
    runFallback(recovery, reason, flash0, watchdog);
  }
  unsigned long* entry = nullptr;
  const unsigned short counter = readBootCounter();
  bool booted = false;
  if (counter != 0) {
    // Counted before the load: a load that restarts the card (a bitstream the configuration port
    // refuses) is an attempt too, so that no flash content keeps the card from fallback mode.
    writeBootCounter(static_cast<unsigned short>(counter - 1));
    auto announce = [&recovery](unsigned int) { recovery.sendBootUpIndication(); };
    if (loadImagesFromFlash(bootKeystore, entry, announce)) {
      if (validEntry(entry)) {
        booted = true;
        if (!recovery.bootAckReceived()) {
          recovery.cleanup();
          handoff(entry);
          reason = FallbackReason::ProductionTest;  // the firmware came back
        } else {
          logWithPrefix(kPrefix, "BootAck was received");
          reason = FallbackReason::BootAckReceived;
        }
      } else {
        cannotBoot(entry);
      }
    }
  }
  if (!booted) {
    recovery.bootAckReceived();
    reason = FallbackReason::FlashBootFailed;
  }
  if (runFallback(recovery, reason, flash0, watchdog)) return;
  entry = nullptr;
  if (!loadImagesFromFlash(bootKeystore, entry, {})) return;
  if (validEntry(entry)) {
    recovery.cleanup();
    handoff(entry);
  }
  cannotBoot(entry);
}

}  // namespace quarn
