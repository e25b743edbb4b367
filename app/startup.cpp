// Until the whole start-up sequence is built: bring up the platform layer and the security library,
// then the flash boot of the normal road (boot counter, authorised load, hand-off). Without a
// bootable firmware the boot stops (fallback mode is not built yet).
#include "startup.h"

#include <cstdint>
#include <memory>
#include <string>

#include "boot_counter.h"
#include "boot_road.h"
#include "cal/fs/CalFile.h"
#include "cal/fs/CalVolumes.h"
#include "cal/i2c/I2CBusImpl.h"
#include "cal/storage/EepromValues.h"
#include "console.h"
#include "keystore_restore.h"
#include "kesh/storage.h"
#include "kesh/system.h"

namespace quarn {

void startup() {
  mutexCreate(&printMutex, "print_mtx");
  print_syncro("CAL: Running startup wrapper thread\r\n");
  cal::CalCreateI2CBus();
  uint16_t linkSpeed = 0;
  char mac[18] = {};
  uint8_t nodeUid[12] = {};
  if (cal::CalReadEepromIdentity(linkSpeed, mac, nodeUid)) print_syncro("CAL: Mac0 = %s\r\n", mac);
  FileSystemInit();
  kesh::set_logger(nullptr, kesh_log, kesh::LOG_INFO);

  std::unique_ptr<kesh::storage> nullKeystore = std::make_unique<kesh::storage>("null", true);
  kesh::storage* bootKeystore = nullKeystore.get();
  try {
    bool hw = false;
    kesh::init_system(kesh::SYSTEM_QUARN, hw);
    bootKeystore = &kesh::syskeystore();
    if (keystoreRestoreNeeded(xfsFlash0MountStatus)) bootKeystore = restoreSystemKeystore();
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "Security start-up failed, booting with the null keystore");
    logException(e);
  }

  const unsigned short counter = readBootCounter();
  unsigned long* entry = nullptr;
  if (counter != 0 && loadImagesFromFlash(*bootKeystore, entry, nullptr)) {
    if (validEntry(entry)) {
      writeBootCounter(static_cast<unsigned short>(counter - 1));
      handoff(entry);
    }
    logWithPrefix(kPrefix, "Cannot boot from address %p.\r\n", static_cast<void*>(entry));
  }
  logWithPrefix(kPrefix, "No firmware to boot, and fallback mode is not built yet: the boot stops");
}

}  // namespace quarn
