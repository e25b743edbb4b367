// The quad-SPI controller in I/O mode with manual chip select: clock settings, transfers, the operation
// tables (under the kernel and polled).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cal/flash/QspiInternal.h"
#include "cal/flash/QspiNor.h"
#include "cal/flash/QspiPort.h"
#include "cal/kernel/SlcrAccess.h"

namespace cal::flash {
namespace {

constexpr uint32_t kQspiBase = 0xE000D000;
constexpr uint32_t kConfig = kQspiBase + 0x00;
constexpr uint32_t kIntrStatus = kQspiBase + 0x04;
constexpr uint32_t kEnable = kQspiBase + 0x14;
constexpr uint32_t kDelay = kQspiBase + 0x18;
constexpr uint32_t kTxd0 = kQspiBase + 0x1C;
constexpr uint32_t kRxData = kQspiBase + 0x20;
constexpr uint32_t kRxThreshold = kQspiBase + 0x2C;
constexpr uint32_t kLoopback = kQspiBase + 0x38;
constexpr uint32_t kTxd1 = kQspiBase + 0x80;
constexpr uint32_t kLinear = kQspiBase + 0xA0;

constexpr uint32_t kSlcrQspiClock = 0xF800014C;

// Bit 10 is set in this base, so an unmodified configuration word keeps the chip select inactive;
// the three baud bits from bit 3 up are zero for qspiClockFor to fill.
constexpr uint32_t kConfigBase = 0x800844C1;
constexpr uint32_t kConfigPcs = 1u << 10;
constexpr uint32_t kLinearUpper = 1u << 28;
constexpr uint32_t kLinearTwoMemories = 0x40000000;
constexpr uint32_t kRxNotEmpty = 1u << 4;
constexpr uint32_t kFifoWords = 63;
constexpr unsigned kMaxPolls = 100000;
constexpr uint32_t kSerialLimitHz = 70000000;

constexpr uint32_t kPresetHz[] = {133000000, 108000000, 90000000, 84000000, 80000000};

// One state serves both devices, since they share the controller and its clock registers.
struct ControllerState {
  uint32_t referenceHz = kQspiReferenceHz;
  uint32_t pllHz = kQspiPllHz;
  bool initialised = false;
  QspiClockSetting presets[5]{};
  bool applied = false;  // the registers hold `current`
  QspiClockSetting current{};
};
ControllerState g_state;

QspiPrinter g_printer = nullptr;
QspiFatalHandler g_fatal = nullptr;

QspiClockSetting settingFor(uint32_t hz) {
  for (size_t i = 0; i < 5; ++i) {
    // The presets hold no settings until opInitialise has run, hence the test; other frequencies
    // are computed on the spot.
    if (g_state.initialised && kPresetHz[i] == hz) return g_state.presets[i];
  }
  return qspiClockFor(hz, g_state.referenceHz, g_state.pllHz);
}

void applyClock(const QspiClockSetting& s) {
  // Each register is written only when its word changes, or when applied is false because the
  // register's content is not known.
  if (!g_state.applied || s.dividerWord != g_state.current.dividerWord) {
    cal::kernel::slcrUnlocked(port::out32, [&] { port::out32(kSlcrQspiClock, s.dividerWord); });
  }
  if (!g_state.applied || s.configWord != g_state.current.configWord) port::out32(kConfig, s.configWord);
  g_state.current = s;
  g_state.applied = true;
}

// Enable, select the chip, apply the clock, assert the chip select.
int begin(QspiDevice& dev) {
  QspiClockSetting s = settingFor(dev.clockWanted);
  // Fails before any register is touched, so a caller that gets -1 does not call end(); after 0 it
  // must.
  if (s.hz == 0) return -1;
  port::out32(kEnable, 1);
  uint32_t linear = port::in32(kLinear);
  linear = dev.chipSelect == 1 ? (linear | kLinearUpper) : (linear & ~kLinearUpper);
  port::out32(kLinear, linear);
  applyClock(s);
  port::out32(kConfig, s.configWord & ~kConfigPcs);
  return 0;
}

void end() {
  port::out32(kConfig, g_state.current.configWord | kConfigPcs);
  port::out32(kEnable, 0);
}

bool waitReceive() {
  for (unsigned i = 0; i < kMaxPolls; ++i) {
    if (port::in32(kIntrStatus) & kRxNotEmpty) return true;
  }
  return false;
}

// Bytes of one queue entry go out least significant first; the answer of a short entry sits in the
// upper bytes of the received word.
uint32_t pack(const uint8_t* p, size_t n) {
  uint32_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint32_t>(p[i]) << (8 * i);
  return w;
}

void unpack(uint32_t w, uint8_t* p, size_t n) {
  // Valid for n from 1 to 4; 0 would shift by the full width. A two-byte answer 0x02FF0000 moves
  // down to 0x02FF and gives p[0] = 0xFF and p[1] = 0x02.
  w >>= 8 * (4 - n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

// The register chosen sets the entry's length: 1, 2 and 3 bytes go to offsets 0x80, 0x84 and 0x88,
// 4 bytes to 0x1C.
void pushEntry(const uint8_t* p, size_t n) { port::out32(n == 4 ? kTxd0 : kTxd1 + 4 * (n - 1), pack(p, n)); }

int opTransferSmall(QspiDevice& dev, const uint8_t* tx, uint8_t* rx, size_t n) {
  if (n < 1 || n > 4 || !tx || !rx) return -1;
  if (begin(dev) != 0) return -1;
  pushEntry(tx, n);
  // A single word must raise the status here, so the receive threshold has to be 1, as
  // opInitialise sets it and opTransfer restores it.
  bool ok = waitReceive();
  if (ok) unpack(port::in32(kRxData), rx, n);
  end();
  return ok ? 0 : -2;
}

int opTransfer(QspiDevice& dev, const uint8_t* tx, uint8_t* rx, size_t n) {
  if (n == 0 || !tx || !rx) return -1;
  if (begin(dev) != 0) return -1;
  int result = 0;
  size_t queued = 0, done = 0;
  const auto pushNext = [&] {
    const size_t len = n - queued < 4 ? n - queued : 4;
    pushEntry(tx + queued, len);
    queued += len;
  };
  // The transmit queue filled once; from then on every word taken from the receive queue is
  // replaced by the next one to send, so the shifter keeps running while the processor works.
  for (size_t w = 0; w < kFifoWords && queued < n; ++w) pushNext();
  while (done < n) {
    // The receive threshold set to the words in flight (up to half a queue) lets one status poll
    // stand for all of them.
    const size_t inFlight = (queued - done + 3) / 4;
    // For 264 bytes, or 66 words, the first fill queues 63. The first batch takes 31 words and
    // sends the last 3, the second takes 31 more, and the third takes the remaining 4. Rounding up
    // counts a short last entry as a word.
    const size_t batch = inFlight < kFifoWords / 2 ? inFlight : kFifoWords / 2;
    port::out32(kRxThreshold, static_cast<uint32_t>(batch));
    if (!waitReceive()) {
      result = -2;
      break;
    }
    for (size_t w = 0; w < batch; ++w) {
      const size_t len = n - done < 4 ? n - done : 4;
      unpack(port::in32(kRxData), rx + done, len);
      done += len;
      if (queued < n) pushNext();
    }
  }
  port::out32(kRxThreshold, 1);
  end();
  return result;
}

int opInitialise(QspiDevice& dev, uint32_t referenceHz, uint32_t pllHz) {
  // Under the kernel the set-up runs once for both devices; the polled path repeats it on each
  // call and does not rely on what an earlier set-up left.
  if (g_state.initialised && !dev.ops->kernelFree) return 0;
  g_state.referenceHz = referenceHz;
  g_state.pllHz = pllHz;
  for (size_t i = 0; i < 5; ++i) g_state.presets[i] = qspiClockFor(kPresetHz[i], referenceHz, pllHz);
  g_state.initialised = true;
  g_state.applied = false;
  port::out32(kEnable, 0);
  applyClock(g_state.presets[0]);
  port::out32(kLinear, kLinearTwoMemories);
  port::out32(kLoopback, 32);
  port::out32(kRxThreshold, 1);
  port::out32(kDelay, 0);
  dev.clockWanted = kPresetHz[0];
  detail::say("QSPI Clock=%uMHz\n", static_cast<unsigned>(g_state.presets[0].hz / 1000000));
  return 0;
}

// Nesting depth of the holder of the lock (only the holder changes it).
int g_lockDepth = 0;

int opAcquire(QspiDevice&) {
  if (!port::lockExists() && qspiCreateLock() != 0) detail::fatal(101, 0);
  int r = port::lock();
  if (r != 0) detail::fatal(101, r);
  ++g_lockDepth;
  return 0;
}

int opRelease(QspiDevice&) {
  // Lowered while the lock is still held; after the unlock another thread could be changing the
  // count.
  --g_lockDepth;
  int r = port::unlock();
  if (r != 0) detail::fatal(102, r);
  return 0;
}

int opDelay(QspiDevice&, uint32_t us) { return qspiDelayUs(us); }

}  // namespace

int qspiDelayUs(uint32_t us) {
  // Short delays only yield, with no minimum time; longer ones are cut to whole milliseconds, so
  // 1500 becomes 1.
  if (us < 1000) {
    port::yield();
    return 0;
  }
  int r = port::sleepMs(us / 1000);
  if (r != 0) detail::fatal(200, r);
  return 0;
}

namespace {

int opNoLock(QspiDevice&) { return 0; }

int opBusyDelay(QspiDevice&, uint32_t us) {
  port::busyWaitUs(us);
  return 0;
}

uint32_t opGetClock(QspiDevice& dev) { return dev.clockWanted; }

int opSetClock(QspiDevice& dev, uint32_t hz) {
  // Only a reachable frequency is recorded; begin() turns it into register values at the next
  // transfer.
  if (settingFor(hz).hz == 0) return -1;
  dev.clockWanted = hz;
  return 0;
}

uint32_t opReferenceClock(QspiDevice&) {
  // Computed from the live registers: with a divider of 4 and a baud field of 1, the PLL frequency
  // is divided by 4 * 4 = 16. A zero divider gives 0 instead of a division by zero.
  uint32_t divider = (port::in32(kSlcrQspiClock) >> 8) & 0x3F;
  uint32_t baud = 2u << ((port::in32(kConfig) >> 3) & 7);
  return divider ? g_state.pllHz / (divider * baud) : 0;
}

int opGetChipSelect(QspiDevice& dev) { return dev.chipSelect == 0 || dev.chipSelect == 1 ? dev.chipSelect : -1; }

int opSetChipSelect(QspiDevice& dev, int chip) {
  if (chip != 0 && chip != 1) return -1;
  dev.chipSelect = chip;
  return 0;
}

void opRegisterDump(QspiDevice&) {
  // The data registers are left out: reading the receive register would take a word from the queue.
  static const struct {
    const char* name;
    uint32_t offset;
  } regs[] = {{"CONFIG_REG", 0x00},    {"INTR_STAT_REG", 0x04},    {"INTR_MASK_REG", 0x10},
              {"EN_REG", 0x14},        {"DELAY_REG", 0x18},        {"SLV_IDLE_CNT_REG", 0x24},
              {"TX_THRES_REG", 0x28},  {"RX_THRES_REG", 0x2C},     {"GPIO_REG", 0x30},
              {"LPBK_DLY_ADJ_REG", 0x38}, {"LQSPI_CFG_REG", 0xA0}, {"LQSPI_STS_REG", 0xA4},
              {"MOD_ID_REG", 0xFC}};
  detail::say("\n-------------------------\n");
  for (const auto& r : regs) detail::say("%-18s 0x%08" PRIX32 "\n", r.name, port::in32(kQspiBase + r.offset));
  detail::say("\n-------------------------\n");
}

const QspiOps kKernelOps = {false,         opInitialise,   opAcquire,        opRelease,       opDelay,
                            opTransferSmall, opTransfer,   opGetClock,       opSetClock,      opReferenceClock,
                            opGetChipSelect, opSetChipSelect, opRegisterDump};
// Shares the transfer code with the kernel table; acquire and release do nothing and delays spin,
// so no scheduler is needed.
const QspiOps kPolledOps = {true,          opInitialise,   opNoLock,         opNoLock,        opBusyDelay,
                            opTransferSmall, opTransfer,   opGetClock,       opSetClock,      opReferenceClock,
                            opGetChipSelect, opSetChipSelect, opRegisterDump};

QspiDevice g_devices[2];

}  // namespace

namespace detail {

void say(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_printer) {
    g_printer(text);
  } else {
    port::platform().print(text);
  }
}

void fatal(long code, long argument) {
  // If the handler returns, the message still goes out and the program aborts.
  if (g_fatal) g_fatal(code, argument);
  say("\nQSPI fatal error: %ld, (%ld)\n", code, argument);
  std::abort();
}

void releaseAll(QspiDevice& dev) {
  // The polled release does not lower g_lockDepth, so a count left by a holder under the kernel
  // would keep the loop below running for ever.
  if (dev.ops->kernelFree) return;
  while (g_lockDepth > 0) dev.ops->release(dev);
}

int exchange(QspiDevice& dev, size_t n) {
  if (n > kQspiMaxTransfer) return -1;
  return n <= 4 ? dev.ops->transferSmall(dev, dev.tx, dev.rx, n) : dev.ops->transfer(dev, dev.tx, dev.rx, n);
}

}  // namespace detail

QspiClockSetting qspiClockFor(uint32_t wantedHz, uint32_t referenceHz, uint32_t pllHz) {
  // With a PLL of 1000 MHz, a reference of 200 MHz and 133 MHz wanted, the limit is 70 MHz.
  // Dividers above 5 are skipped, 5 gives 50 MHz at best, and 4 with a baud divisor of 4 gives
  // 62.5 MHz, which no later pair beats. If nothing fits, hz stays 0, which begin() and opSetClock
  // treat as an error.
  QspiClockSetting best{};
  const uint64_t limit = wantedHz < kSerialLimitHz ? wantedHz : kSerialLimitHz;
  // Largest divider first: of equal serial clocks, the one with the slowest controller clock wins.
  for (uint32_t i = 63; i >= 1; --i) {
    if (pllHz / i < referenceHz) continue;
    for (uint32_t log = 1; log <= 8; ++log) {
      uint32_t b = 1u << log;
      uint64_t hz = pllHz / (static_cast<uint64_t>(i) * b);
      if (hz <= limit && hz > best.hz) {
        best = {(i << 8) | 0x01, kConfigBase | ((log - 1) << 3), i, b, static_cast<uint32_t>(hz)};
      }
    }
  }
  return best;
}

QspiDevice* qspiDevice(int chip) { return chip == 0 || chip == 1 ? &g_devices[chip] : nullptr; }

int qspiCreateLock() { return port::lockExists() ? 0 : port::lockCreate(); }

void qspiInstall(QspiDevice& dev, int chip) {
  dev.ops = &kKernelOps;
  dev.chipSelect = chip;
}

void qspiInstallKernelFree(QspiDevice& dev, int chip) {
  dev.ops = &kPolledOps;
  dev.chipSelect = chip;
  // The cached bank and clock are dropped, so the next use goes to the registers instead of
  // relying on earlier kernel-side work.
  dev.ear = -1;
  g_state.applied = false;
}

// One of the install functions has to run first, since ops is used here without a test.
int qspiInitialise(QspiDevice& dev) { return dev.ops->initialise(dev, kQspiReferenceHz, kQspiPllHz); }

void qspiResetForBoot() {
  g_state = ControllerState{};
  // Goes with lockForget below: the old lock is abandoned rather than unlocked, so its depth must
  // start from zero too.
  g_lockDepth = 0;
  for (QspiDevice& d : g_devices) d = QspiDevice{};
  port::platform().lockForget();
}

void qspiSetFatalHandler(QspiFatalHandler handler) { g_fatal = handler; }
void qspiSetPrinter(QspiPrinter printer) { g_printer = printer; }

}  // namespace cal::flash
