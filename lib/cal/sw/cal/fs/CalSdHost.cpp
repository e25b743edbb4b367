/*
 * Runs the SD host controller for the kit, which calls in through the table that prepareHost
 * fills. A data transfer passes through transfer, issue and waitFor: the buffer is made ready for
 * DMA, the command is sent and its response awaited, and then the same accumulated status is
 * watched until the data has moved. Interrupt signals stay off; waitFor polls the status register,
 * signals g_done itself and sleeps on it between polls. Commands share g_status, g_done and the
 * bounce buffer, so they must run one at a time, and prepareHost must come before the first.
 */
#include "cal/fs/CalSdHost.h"

#include <cerrno>
#include <cstring>

#include "bsp_cache.h"
#include "bsp_dma.h"
#include "cal/flash/QspiNor.h"
#include "cal/kernel/CalKernel.h"
#include "xil_io.h"

namespace cal::fs::sd {
namespace {

// Registers of the standard host controller, as 32-bit words.
constexpr uint32_t kSdmaAddress = kHostBase + 0x00;
// Each of these words joins smaller registers of the standard. Here the block size is the low half
// and the block count the high half.
constexpr uint32_t kBlockSizeCount = kHostBase + 0x04;
constexpr uint32_t kArgument = kHostBase + 0x08;
// Transfer mode in the low half, command in the high half, so a single write sets the mode and
// starts the command.
constexpr uint32_t kModeCommand = kHostBase + 0x0C;
constexpr uint32_t kResponse = kHostBase + 0x10;
constexpr uint32_t kPresentState = kHostBase + 0x24;
constexpr uint32_t kHostPowerControl = kHostBase + 0x28;
constexpr uint32_t kClockTimeoutReset = kHostBase + 0x2C;
// Normal events in the low half, errors in the high half. Writing a 1 to a bit clears it.
constexpr uint32_t kInterruptStatus = kHostBase + 0x30;
constexpr uint32_t kStatusEnable = kHostBase + 0x34;
constexpr uint32_t kSignalEnable = kHostBase + 0x38;
constexpr uint32_t kCapabilities = kHostBase + 0x40;
constexpr uint32_t kGpioBank0Input = 0xE000A060;

constexpr uint32_t kMioCardDetect = 1u << 9;
constexpr uint32_t kInhibit = 0x3, kDat0 = 1u << 20;
constexpr uint32_t kLed = 1u << 0, kFourBit = 1u << 1, kHighSpeed = 1u << 2, kBusPower = 1u << 8;
constexpr uint32_t kVoltage33 = 0xE00;
constexpr uint32_t kInternalClock = 1u << 0, kClockStable = 1u << 1, kCardClock = 1u << 2;
constexpr uint32_t kDividerMask = 0xFF00, kTimeoutMask = 0xF0000, kDataTimeout = 0xE0000;
constexpr uint32_t kResetAll = 1u << 24, kResetLines = 6u << 24;
constexpr uint32_t kCapHighSpeed = 1u << 21;

constexpr uint32_t kCommandComplete = 1u << 0, kTransferComplete = 1u << 1, kDmaInterrupt = 1u << 3;
constexpr uint32_t kErrorBits = 0xFFFF0000u, kErrorInterrupt = 1u << 15, kAdmaError = 1u << 25;
constexpr uint32_t kCommandInterrupts = 0x8F0001, kDataInterrupts = 0x70000A, kPreparedStatus = 0x00FF000B;

constexpr uint32_t kFullSpeed = 25000000;
constexpr uint32_t kIdentificationSpeed = 400000;
// Field value 7 sets the SDMA buffer boundary to 4 KB << 7 = 512 KB, the distance after which the
// controller stops and waits for an address.
constexpr uint32_t kBoundary512K = 7u << 12;
constexpr uint32_t kWaitTicks = 10000;  // 10 s of 1 ms ticks
constexpr int kRegisterPolls = 1000;
constexpr uint32_t kBounceSize = 128 * 1024;

SemaphoreHandle g_done = nullptr;
uint32_t g_status = 0;  // the interrupt status accumulated over the current command
uint8_t *g_bounce = nullptr;

void setBits(uint32_t reg, uint32_t bits) { Xil_Out32(reg, Xil_In32(reg) | bits); }
void clearBits(uint32_t reg, uint32_t bits) { Xil_Out32(reg, Xil_In32(reg) & ~bits); }

void delayUs(void *, uint32_t us) { cal::flash::qspiDelayUs(us); }

// Sleeps in steps of 10 ms and at least once: 0 becomes 10 ms and 25 becomes 30 ms.
void delayMs(void *, uint32_t ms) {
  for (uint32_t slept = 0; slept < ms || slept == 0; slept += 10) threadSleep(10);
}

// Waits for a register's bits to reach a state, a bounded number of polls.
bool pollUntil(uint32_t reg, uint32_t mask, uint32_t want) {
  // 1000 polls 10 us apart give up after about 10 ms.
  for (int i = 0; i < kRegisterPolls; ++i) {
    if ((Xil_In32(reg) & mask) == want) return true;
    cal::flash::qspiDelayUs(10);
  }
  return false;
}

bool internalClockOn() {
  setBits(kClockTimeoutReset, kInternalClock);
  return pollUntil(kClockTimeoutReset, kClockStable, kClockStable);
}

void cardClock(bool on) { (on ? setBits : clearBits)(kClockTimeoutReset, kCardClock); }

// The command and data lines back to idle after an error.
void resetLines() {
  // Resets the command and data circuits together. The controller clears the reset bits itself
  // when it is done, and both waits are bounded, so a stuck controller cannot hang the caller
  // here.
  setBits(kClockTimeoutReset, kResetLines);
  pollUntil(kClockTimeoutReset, kResetLines, 0);
  pollUntil(kPresentState, kInhibit, 0);
}

int32_t setClock(void *, uint32_t hz) {
  // The divider may only change while the card clock is stopped. The clock stays off on return;
  // power, clock and busWidth are the places that let it out again.
  cardClock(false);
  const ClockChoice c = clockFor(hz);
  if (c.hz < 0) return -1;
  uint32_t clock = (Xil_In32(kClockTimeoutReset) & ~kDividerMask) | (c.divider << 8);
  if (c.divider == 0) {
    if (Xil_In32(kCapabilities) & kCapHighSpeed) setBits(kHostPowerControl, kHighSpeed);
    clock = (clock & ~kTimeoutMask) | kDataTimeout;
  }
  Xil_Out32(kClockTimeoutReset, clock);
  return c.hz;
}

int power(void *ctx, int on) {
  if (!on) {
    clearBits(kHostPowerControl, kBusPower);
    delayMs(ctx, 10);
    Xil_Out32(kSignalEnable, 0);
    Xil_Out32(kStatusEnable, kPreparedStatus);
    clearBits(kHostPowerControl, kHighSpeed);
    return 0;
  }
  Xil_Out32(kHostPowerControl, 0);
  Xil_Out32(kSignalEnable, 0);
  setBits(kClockTimeoutReset, kResetAll);
  // The reset bit drops when the controller has finished, and the internal clock must be stable
  // before a card clock is derived from it. The voltage is then chosen before bus power goes on,
  // and the card gets a second of supply before its first clock.
  if (!pollUntil(kClockTimeoutReset, kResetAll, 0) || !internalClockOn()) return -1;
  Xil_Out32(kHostPowerControl, kVoltage33);
  setClock(ctx, kIdentificationSpeed);
  setBits(kHostPowerControl, kBusPower | kLed);
  delayMs(ctx, 1000);
  cardClock(true);
  return 0;
}

int clock(void *, int on) {
  if (on) {
    setBits(kHostPowerControl, kLed);
    if (!internalClockOn()) return -1;
    cardClock(true);
  } else {
    cardClock(false);
    clearBits(kClockTimeoutReset, kInternalClock);
    clearBits(kHostPowerControl, kLed);
  }
  return 0;
}

int busWidth(void *, int bits) {
  cardClock(false);
  (bits == 4 ? setBits : clearBits)(kHostPowerControl, kFourBit);
  cardClock(true);
  return 0;
}

// The card detect line is low while a card is in the slot.
int cardPresent(void *) { return (Xil_In32(kGpioBank0Input) & kMioCardDetect) == 0; }
int writeProtected(void *) { return 0; }
int cardBusy(void *) { return (Xil_In32(kPresentState) & kDat0) == 0; }

// Polls the status into the command's accumulated status until one of the wanted events (or an
// error) is in it, restarting the DMA at each buffer boundary. 0, or 116 after 10 s.
int waitFor(uint32_t want) {
  for (uint32_t ticks = 0;;) {
    const uint32_t seen = Xil_In32(kInterruptStatus);
    if (seen) {
      // Writing back exactly the bits just read clears those and leaves an event that arrived in
      // between for the next pass.
      Xil_Out32(kInterruptStatus, seen);
      g_status |= seen;
    }
    // At a boundary the address register already holds the next address, and writing it back makes
    // the transfer go on.
    if (seen & kDmaInterrupt) Xil_Out32(kSdmaAddress, Xil_In32(kSdmaAddress));
    // When the event is there, the wait below takes this signal at once; otherwise it sleeps for
    // one tick and lets other tasks run. An error ends the wait with 0 as well, so callers must
    // check g_status afterwards.
    if (g_status & (want | kErrorInterrupt | kErrorBits)) semaphoreSignal(g_done);
    if (semaphoreWait(g_done, 1) == CAL_OK) return 0;
    if (++ticks >= kWaitTicks) return XFS_ETIMEDOUT;
  }
}

uint32_t commandWord(const xfs_sd_command &cmd) {
  uint32_t kind = 0;
  if (cmd.flags & XFS_SD_RESP_136)
    kind = 1;
  else if (cmd.flags & XFS_SD_RESP_48_BUSY)
    kind = 3;
  else if (cmd.flags & XFS_SD_RESP_48)
    kind = 2;
  // Bits 24 to 29 hold the index, 16 and 17 the response kind, 19 and 20 the CRC and index checks,
  // 21 the data flag. Command 17 with a 48-bit response and data gives 0x113A0000. A 136-bit
  // response carries no command index, so that check stays off for it.
  uint32_t word = ((cmd.index & 0x3F) << 24) | (kind << 16);
  if (kind && !(cmd.flags & XFS_SD_NO_CRC)) word |= 1u << 19;
  if ((kind == 2 || kind == 3) && !(cmd.flags & XFS_SD_NO_INDEX)) word |= 1u << 20;
  if (cmd.flags & XFS_SD_DATA) word |= 1u << 21;
  return word;
}

// Issues the command and waits for its response; the result as the callbacks give it.
int issue(xfs_sd_command &cmd, uint32_t mode, uint32_t interrupts) {
  Xil_Out32(kArgument, cmd.argument);
  Xil_Out32(kStatusEnable, interrupts);
  // Cleared before the command starts, or events of the previous one would end the wait. It is not
  // cleared again before the data phase, so a transfer that completes during the command wait is
  // still seen.
  g_status = 0;
  Xil_Out32(kModeCommand, commandWord(cmd) | mode);
  if (waitFor(kCommandComplete) != 0) {
    ++cmd.errors;
    return XFS_ETIMEDOUT;
  }
  if (g_status & kErrorBits) {
    resetLines();
    errno = XFS_EIO;
    return -1;
  }
  cmd.errors = 0;
  if (cmd.flags & XFS_SD_RESP_136) {
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) words[i] = Xil_In32(kResponse + 4 * i);
    // The registers hold bits 119..0 of the response without its CRC; byte 0 is bits 119..112.
    for (int k = 0; k < 15; ++k) {
      // Byte 0 has bitPos 112, which is word 3 shifted by 16; byte 14 has bitPos 0, the low byte
      // of word 0.
      const int bitPos = 112 - 8 * k;
      cmd.r136[k] = uint8_t(words[bitPos / 32] >> (bitPos % 32));
    }
  } else {
    cmd.response = Xil_In32(kResponse);
  }
  return 0;
}

int command(void *, xfs_sd_command *cmd) { return issue(*cmd, 0, kCommandInterrupts); }

int transfer(xfs_sd_command &cmd, bool read) {
  const uint32_t length = cmd.length;
  const bool multiple = length > XFS_SD_BLOCK;
  // Up to one block, any length but zero goes as a single block of that size. Anything longer must
  // be whole blocks.
  if (length == 0 || (multiple && length % XFS_SD_BLOCK)) {
    errno = XFS_EINVAL;
    return -1;
  }
  // On the card every buffer is DMA memory; the simulated board's host memory is not.
  uint8_t *dma = static_cast<uint8_t *>(cmd.data);
  if (!BSP_DmaReachable(dma, length)) {
    // The bounce buffer is obtained at first need and then kept for later transfers.
    if (!g_bounce) g_bounce = static_cast<uint8_t *>(BSP_DmaBuffer(kBounceSize));
    if (!g_bounce || length > kBounceSize) {
      errno = XFS_EFAULT;
      return -1;
    }
    dma = g_bounce;
    if (!read) std::memcpy(dma, cmd.data, length);
  }
  // For a write, the flush brings cached data to memory where the controller reads it. For a read,
  // the invalidation prevents an old cache line from being written back over the incoming data.
  BSP_DCacheLines(reinterpret_cast<uintptr_t>(dma), length, read ? Xil_DCacheInvalidateRange : Xil_DCacheFlushRange);
  const uint32_t blocks = multiple ? length / XFS_SD_BLOCK : 1;
  Xil_Out32(kSdmaAddress, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dma)));
  Xil_Out32(kBlockSizeCount, (blocks << 16) | kBoundary512K | (multiple ? XFS_SD_BLOCK : length));
  // 0x01 turns on DMA, 0x10 selects reading, and 0x22 is the block count enable with the
  // multiple-block bit. A read of several blocks thus uses 0x33 and a single-block write 0x01.
  const uint32_t mode = 0x01u | (multiple ? 0x22u : 0u) | (read ? 0x10u : 0u);
  if (int r = issue(cmd, mode, kCommandInterrupts | kDataInterrupts)) return r;
  if (waitFor(kTransferComplete) != 0) {
    ++cmd.errors;
    return XFS_ETIMEDOUT;
  }
  // Tested first because kErrorBits includes this bit and would turn it into the general -1.
  if (g_status & kAdmaError) return -2;
  if (g_status & kErrorBits) {
    resetLines();
    threadSleep(10);
    errno = XFS_EIO;
    return -1;
  }
  if (read) {
    // The processor may have loaded lines of the buffer ahead of time while the DMA was running,
    // so they are dropped once more before the data is read.
    BSP_DCacheLines(reinterpret_cast<uintptr_t>(dma), length, Xil_DCacheInvalidateRange);
    if (dma != cmd.data) std::memcpy(cmd.data, dma, length);
  }
  return 0;
}

int readData(void *, xfs_sd_command *cmd) { return transfer(*cmd, true); }
int writeData(void *, xfs_sd_command *cmd) { return transfer(*cmd, false); }

void event(void *, int request, int slot) { xfs_run_modules(request, slot, "sd0"); }

}  // namespace

// Tries the dividers 1, 2, 4 up to 128 and takes the first result of 25 MHz / (2 * c) that does
// not exceed the request. 400000 gives divider 32 and 390625 Hz; a request below 97656 Hz gives
// -1.
ClockChoice clockFor(uint32_t hz) {
  if (hz >= kFullSpeed) return {int32_t(kFullSpeed), 0};
  for (uint32_t c = 1; c <= 128; c <<= 1) {
    const uint32_t result = kFullSpeed / (2 * c);
    if (result <= hz) return {int32_t(result), c};
  }
  return {-1, 0};
}

void prepareHost(xfs_sd_host &host) {
  Xil_Out32(kSignalEnable, 0);
  Xil_Out32(kStatusEnable, kPreparedStatus);
  clearBits(kClockTimeoutReset, kInternalClock);
  // The semaphore is made once and reused by later calls, until resetHostForBoot forgets it. It
  // starts at 0 because waitFor signals it when an event has come.
  if (!g_done && semaphoreCreate(&g_done, 0, "HcEvtSem") != CAL_OK) {
    TargetXFSPrintf("semaphoreCreate() failed for '%s'", "HcEvtSem");
    TargetXFSError(1003, 0);
  }
  host = xfs_sd_host{};
  host.power = power;
  host.clock = clock;
  host.set_clock = setClock;
  host.bus_width = busWidth;
  host.card_present = cardPresent;
  host.write_protected = writeProtected;
  host.card_busy = cardBusy;
  host.command = command;
  host.read_data = readData;
  host.write_data = writeData;
  host.event = event;
  host.delay_us = delayUs;
  host.delay_ms = delayMs;
}

void resetHostForBoot() { g_done = nullptr; }

}  // namespace cal::fs::sd
