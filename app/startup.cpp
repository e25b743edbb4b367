// The start-up sequence: the platform layer, the console, the watchdog and the crash reports, the
// second core parked, the security library and the keystore, then the road.
#include "startup.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "bsp_cpu.h"
#include "cal/fs/CalFile.h"
#include "cal/fs/CalVolumes.h"
#include "cal/i2c/I2CBusImpl.h"
#include "cal/kernel/ExitHandler.h"
#include "cal/kernel/KernelDebugInfo.h"
#include "cal/kernel/SystemWatchdog.h"
#include "cal/storage/EepromValues.h"
#include "console.h"
#include "fallback_road.h"
#include "kesh/storage.h"
#include "kesh/system.h"
#include "keystore_restore.h"
#include "normal_road.h"
#include "product_info.h"
#include "production_test_road.h"
#include "xil_cache.h"
#include "xil_io.h"

namespace quarn {

namespace {

// The design ID block is read as consecutive 32-bit words, so word i sits 4 * i bytes above this
// base: designWord(2) reads 0x43C10008.
constexpr uint32_t kDesignIdBase = 0x43C10000;
constexpr uint32_t kDesignIdMark = 0x54;
constexpr uint32_t kBootRomWaitLoop = 0xFFFFFF2C;
constexpr uint32_t kBootRomJumpWord = 0xFFFFFFF0;
// In microseconds: 30,000,000 is 30 seconds.
constexpr uint64_t kWatchdogTimeoutUs = 30000000;

uint32_t designWord(unsigned i) {
  return Xil_In32(kDesignIdBase + 4 * i);
}

// The first word carries the mark in its upper 24 bits and the layout number in its low byte. A
// head of 0x5403 shifts down to 0x54, which matches, and its low byte 3 selects the dated layout.
// The other words are read only once the mark and a known layout are found.
void printDesignId() {
  const uint32_t head = designWord(0);
  if ((head >> 8) != kDesignIdMark) {
    std::printf("Design ID(%lu):\n", 0ul);
  } else if ((head & 0xFF) == 2) {
    std::printf("Design ID(1): %lu,%lu,%lu,%lu\n", (unsigned long)designWord(1), (unsigned long)designWord(2),
                (unsigned long)designWord(3), (unsigned long)designWord(4));
  } else if ((head & 0xFF) == 3) {
    // In UTC: the card has no time zone.
    const std::time_t when = std::time_t(designWord(2));
    std::tm parts{};
    gmtime_r(&when, &parts);
    // The format gives 19 characters, so 24 bytes leave room for the terminator.
    char date[24] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
    std::printf("Design ID(2): %08lX,%lu '%s'\n", (unsigned long)designWord(1), (unsigned long)designWord(2), date);
  } else {
    std::printf("Design ID(1): %lu,%lu,%lu,%lu\n", 0ul, 0ul, 0ul, 0ul);
  }
}

// The second core waits in the board support's loop for an event, then jumps where its jump word
// says: send it to the boot ROM's wait loop, from which the firmware can start it.
void parkSecondCore() {
  const uint32_t jumpWord = BSP_Cpu1JumpWordAddress();
  Xil_Out32(jumpWord, kBootRomWaitLoop);
  Xil_Out32(kBootRomJumpWord, kBootRomWaitLoop);
  // The jump word has to leave this core's data cache before the event is sent, or the woken core
  // could read the old address from memory and jump there.
  Xil_DCacheFlushRange(INTPTR(jumpWord), 4);
  BSP_SendEvent();
}

// Built on the first call instead of before main, and kept until the program ends. The crash
// reports below work the same way, which lets the catch blocks of startup reach them.
cal::cpudriver::SystemWatchdog& watchdog() {
  static cal::cpudriver::SystemWatchdog w;
  return w;
}

cal::cpudriver::ExitHandlerRegistered& crashReports() {
  static cal::cpudriver::ExitHandlerRegistered h;
  return h;
}

}  // namespace

void startup() {
  // 1 to 7: the plain console; no lock exists yet.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::puts("CAL: Running startup wrapper thread");
  cal::CalCreateI2CBus();
  uint16_t linkSpeed = 0;
  char mac[18] = {};
  uint8_t nodeUid[12] = {};
  // The zero-filled buffer holds 17 characters of a colon-separated MAC address and the
  // terminator.
  cal::CalReadEepromIdentity(linkSpeed, mac, nodeUid);
  mac0Text = mac;
  FileSystemInit();
  printDesignId();
  std::puts("CAL: CAL basic initializations done - calling startup function in firmwareproduct");
  if (mutexCreate(&printMutex, "print_mtx") != CAL_OK) std::puts("Could not create mutex");
  const std::shared_ptr<cc::syslog::ILogger> consoleShare = installConsoleLogger();

  // Declared outside the try block so that the handlers and the normal end can destroy it before
  // the restart.
  std::unique_ptr<kesh::storage> nullKeystore;
  try {
    watchdog().start(kWatchdogTimeoutUs);
    crashReports().registerHandlers();
    crashReports().addReportHandler(cal::kernel::KernelDebugInfo::exitDump);
    print_syncro("--------------- Quarn Main with networking ---------------\r\n");
    parkSecondCore();
    print_syncro("Firmware SHA-1 number: %s\r\n", kSourceRevision);

    kesh::set_logger(nullptr, kesh_log, kesh::LOG_INFO);
    bool keysFromChip = false;
    kesh::init_system(kesh::SYSTEM_QUARN, keysFromChip);
    nullKeystore = std::make_unique<kesh::storage>("null", false);
    // A system keystore with no entries is replaced by the null one. The pointer owns nothing, so
    // nullKeystore has to live until normalRoad is done.
    kesh::storage* bootKeystore = kesh::syskeystore().size() != 0 ? &kesh::syskeystore() : nullKeystore.get();

    // The watchdog stays stopped for the whole production test and runs again only if control
    // comes back here.
    watchdog().stop();
    if (productionTestSelected()) productionTestRoad(*bootKeystore, consoleShare);
    watchdog().resume();
    if (keystoreRestoreNeeded(xfsFlash0MountStatus)) bootKeystore = restoreSystemKeystore();
    std::unique_ptr<Recovery> recovery = std::make_unique<Recovery>(consoleShare);
    normalRoad(*bootKeystore, *recovery, xfsFlash0MountStatus, &watchdog());
  } catch (const std::exception& e) {
    nullKeystore.reset();
    crashReports().release();
    logWithPrefix(kPrefix, "UNHANDLED std::exception");
    logException(e);
    threadSleep(2000);
    restart();
  } catch (...) {
    nullKeystore.reset();
    crashReports().release();
    logWithPrefix(kPrefix, "UNHANDLED non std::exception");
    threadSleep(2000);
    restart();
  }
  // Reached when normalRoad returns. Like the two handlers, this path ends in a restart.
  nullKeystore.reset();
  crashReports().release();
  restart();
}

}  // namespace quarn
