// Until the whole start-up sequence is built: bring up the platform layer and the security library,
// then the normal road (flash boot, fallback mode, the restart).
#include "startup.h"

#include <cstdint>
#include <memory>
#include <string>

#include "cal/kernel/ExitHandler.h"
#include "normal_road.h"
#include "production_test.h"
#include "recovery.h"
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
  const std::shared_ptr<cc::syslog::ILogger> consoleShare = installConsoleLogger();
  print_syncro("CAL: Running startup wrapper thread\r\n");
  cal::CalCreateI2CBus();
  uint16_t linkSpeed = 0;
  char mac[18] = {};
  uint8_t nodeUid[12] = {};
  if (cal::CalReadEepromIdentity(linkSpeed, mac, nodeUid)) {
    print_syncro("CAL: Mac0 = %s\r\n", mac);
    mac0Text = mac;
  }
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

  try {
    if (productionTestSelected()) productionTestRoad(*bootKeystore, consoleShare);
    std::unique_ptr<Recovery> recovery = std::make_unique<Recovery>(consoleShare);
    normalRoad(*bootKeystore, *recovery, xfsFlash0MountStatus, nullptr);
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "UNHANDLED std::exception");
    logException(e);
    threadSleep(2000);
  } catch (...) {
    logWithPrefix(kPrefix, "UNHANDLED non std::exception");
    threadSleep(2000);
  }
  nullKeystore.reset();
  restart();
}

}  // namespace quarn
