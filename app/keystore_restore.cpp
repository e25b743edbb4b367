// The system keystore's restore from its backup on flash1 when the device certificate is lost.
#include "keystore_restore.h"

#include <exception>

#include "console.h"
#include "flash_session.h"
#include "kesh/system.h"

namespace quarn {

bool keystoreRestoreNeeded(const XFS_volume_mount_status_s& flash0) {
  return kesh::security_mode() == kesh::SECMODE_ENFORCED &&
         kesh::syskeystore().find(kesh::device_cert_name(), kesh::ST_CERTIFICATE) == -1 && flash0.creationFailed == 0;
}

kesh::storage* restoreSystemKeystore() {
  try {
    logWithPrefix(kPrefix, "Restoring security files from flash1");
    CalMkdirRecursive("/flash0/keystore", 0x1FF);
    if (kesh::syskeystore().restore()) {
      logWithPrefix(kPrefix, "Keystore and policy files restored succesfully!");
      logWithPrefix(kPrefix, "Syskeystore restored succesfully!");
    } else {
      logWithPrefix(kPrefix, "Failed to restore keystore and policy files!");
      logWithPrefix(kPrefix, "Failed to restore Syskeystore file!");
      logWithPrefix(kPrefix, "Continuing, as this can be unsecured developer drive!");
    }
  } catch (const std::exception& e) {
    logWithPrefix(kPrefix, "Exception - \"%s\" - caught. Returning error", e.what());
  }
  // Reached after success, a false result and a caught exception alike, so the returned keystore
  // is the reopened one in each case.
  kesh::init_syskeystore(false);
  return &kesh::syskeystore();
}

}  // namespace quarn
