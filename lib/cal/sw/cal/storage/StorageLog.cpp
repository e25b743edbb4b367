/*
 * Passes text from the storage code to the console logger.
 */
#include "common/syslog/Loggers.h"
#include "cal/storage/Storage.h"

namespace cal {

void storageLog(const std::string& text) { cc::syslog::consoleLogger().log5() << text; }

}  // namespace cal
