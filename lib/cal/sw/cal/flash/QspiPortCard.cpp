// The card's platform for the flash driver: board support register accessors, the kernel layer's mutex
// and sleeps, the global timer and the polled console.
#include <cstring>

#include "bsp_console.h"
#include "bsp_sleep.h"
#include "cal/flash/QspiPort.h"
#include "cal/kernel/CalKernel.h"
#include "xil_io.h"

namespace cal::flash::port {
namespace {

MutexHandle g_lock = nullptr;

uint32_t cardIn32(uint32_t address) { return Xil_In32(address); }
void cardOut32(uint32_t address, uint32_t value) { Xil_Out32(address, value); }
int cardLockCreate() { return static_cast<int>(mutexCreate(&g_lock, "QspiMutex")); }
bool cardLockExists() { return g_lock != nullptr; }
int cardLock() { return static_cast<int>(mutexLock(g_lock)); }
int cardUnlock() { return static_cast<int>(mutexUnlock(g_lock)); }
int cardSleepMs(uint32_t ms) { return static_cast<int>(threadSleep(ms)); }
// The kernel layer has no yield: a zero sleep returns at once.
void cardYield() { threadSleep(0); }
void cardBusyWaitUs(uint32_t us) { BSP_USleep(us); }
void cardBlockForever() { threadSleep(0xFFFFFFFFu); }
void cardLockForget() { g_lock = nullptr; }
void cardPrint(const char* text) { BSP_ConsoleWrite(text, std::strlen(text)); }

const Platform kCard = {cardIn32,  cardOut32,      cardLockCreate,   cardLockExists, cardLock,  cardUnlock,
                        cardSleepMs, cardYield,    cardBusyWaitUs,   cardBlockForever, cardLockForget, cardPrint};

}  // namespace

const Platform& cardPlatform() { return kCard; }

}  // namespace cal::flash::port
