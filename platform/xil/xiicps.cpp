/*
 * Runs the I2C controller as a polled bus master: a transfer programs the registers, then spins on
 * the status until it completes, fails or stalls. Look up the configuration, initialise, then set
 * the clock before the first transfer, because a reset clears the dividers. Send and receive both
 * prepare through setupMaster and finish in waitComplete. Transfer state lives in the registers
 * and in local variables, so only one transfer may run on a controller at a time.
 */
#include "xiicps.h"

#include "xil_io.h"
#include "xtime_l.h"

namespace {

XIicPs_Config configTable[XPAR_XIICPS_NUM_INSTANCES] = {
    {XPAR_XIICPS_0_DEVICE_ID, XPAR_XIICPS_0_BASEADDR, XPAR_XIICPS_0_I2C_CLK_FREQ_HZ},
    {XPAR_XIICPS_1_DEVICE_ID, XPAR_XIICPS_1_BASEADDR, XPAR_XIICPS_1_I2C_CLK_FREQ_HZ},
};

// Any of these status bits ends a send as failed; the receive set below swaps the transmit
// overflow for receive overflow and underflow.
constexpr u32 kSendErrors = XIICPS_IXR_ARB_LOST_MASK | XIICPS_IXR_TX_OVR_MASK | XIICPS_IXR_NACK_MASK | XIICPS_IXR_TO_MASK;
constexpr u32 kRecvErrors = XIICPS_IXR_ARB_LOST_MASK | XIICPS_IXR_RX_OVR_MASK | XIICPS_IXR_RX_UNF_MASK |
                            XIICPS_IXR_NACK_MASK | XIICPS_IXR_TO_MASK;

u32 in(const XIicPs* i, u32 offset) { return Xil_In32(i->Config.BaseAddress + offset); }
void out(const XIicPs* i, u32 offset, u32 value) { Xil_Out32(i->Config.BaseAddress + offset, value); }

bool ready(const XIicPs* i) { return i && i->IsReady == XIL_COMPONENT_IS_READY; }

// Must run before the address is written, since that write starts the transfer. Reading the
// control register first keeps the clock dividers, and clearing the FIFO drops bytes left from an
// earlier transfer.
void setupMaster(XIicPs* i, bool receive, bool hold) {
  u32 cr = in(i, XIICPS_CR_OFFSET);
  cr |= XIICPS_CR_ACKEN_MASK | XIICPS_CR_CLR_FIFO_MASK | XIICPS_CR_NEA_MASK | XIICPS_CR_MS_MASK;
  cr = receive ? cr | XIICPS_CR_RD_WR_MASK : cr & ~XIICPS_CR_RD_WR_MASK;
  cr = hold ? cr | XIICPS_CR_HOLD_MASK : cr & ~XIICPS_CR_HOLD_MASK;
  out(i, XIICPS_CR_OFFSET, cr);
  out(i, XIICPS_IDR_OFFSET, XIICPS_IXR_ALL_INTR_MASK);
  // Status bits clear when written as 1, so writing back what was read removes old errors and
  // completions that would otherwise be taken for this transfer's.
  out(i, XIICPS_ISR_OFFSET, in(i, XIICPS_ISR_OFFSET));
}

// Without the hold bit the controller ends the message with a STOP once its data is done.
void clearHold(XIicPs* i) { out(i, XIICPS_CR_OFFSET, in(i, XIICPS_CR_OFFSET) & ~XIICPS_CR_HOLD_MASK); }

// A polled transfer that makes no progress for this long has lost its bus: a slave that stretches
// the clock for good, or a controller that never signals. The caller's bus recovery takes over.
constexpr XTime kStallCounts = COUNTS_PER_SECOND / 10;

// Measures the time since the last progress, not since the start, so a long transfer may run past
// a tenth of a second as long as bytes keep moving.
class Progress {
 public:
  Progress() { XTime_GetTime(&since_); }
  void made() { XTime_GetTime(&since_); }
  bool stalled() const {
    XTime now;
    XTime_GetTime(&now);
    return now - since_ > kStallCounts;
  }

 private:
  XTime since_;
};

// Waits for the end of the transfer; false on any of the error interrupts.
bool waitComplete(XIicPs* i, u32 errors) {
  for (Progress progress;;) {
    const u32 isr = in(i, XIICPS_ISR_OFFSET);
    // Errors are tested before completion, so a status showing both counts as a failure.
    if (isr & errors) return false;
    if (isr & XIICPS_IXR_COMP_MASK) return true;
    if (progress.stalled()) return false;
  }
}

}  // namespace

extern "C" {

XIicPs_Config* XIicPs_LookupConfig(u16 DeviceId) {
  for (auto& c : configTable)
    if (c.DeviceId == DeviceId) return &c;
  return nullptr;
}

s32 XIicPs_CfgInitialize(XIicPs* InstancePtr, const XIicPs_Config* ConfigPtr, UINTPTR EffectiveAddr) {
  if (!InstancePtr || !ConfigPtr) return XST_FAILURE;
  // The instance stays unready until the reset is over. XIicPs_Reset needs just the base address,
  // which is why that is stored before the call.
  InstancePtr->IsReady = 0;
  InstancePtr->Config = *ConfigPtr;
  InstancePtr->Config.BaseAddress = EffectiveAddr;
  InstancePtr->SClkHz = 0;
  XIicPs_Reset(InstancePtr);
  InstancePtr->IsReady = XIL_COMPONENT_IS_READY;
  return XST_SUCCESS;
}

// Destructive: the reset wipes the clock dividers, so XIicPs_SetSClk has to be called again before
// the next transfer. The control register is expected to read 0 because the FIFO-clear bit drops
// by itself.
s32 XIicPs_SelfTest(XIicPs* InstancePtr) {
  if (!ready(InstancePtr)) return XST_FAILURE;
  XIicPs_Reset(InstancePtr);
  const bool ok = in(InstancePtr, XIICPS_CR_OFFSET) == 0 && in(InstancePtr, XIICPS_TIME_OUT_OFFSET) == 0x1F &&
                  in(InstancePtr, XIICPS_IMR_OFFSET) == XIICPS_IXR_ALL_INTR_MASK;
  return ok ? XST_SUCCESS : XST_FAILURE;
}

s32 XIicPs_SetSClk(XIicPs* InstancePtr, u32 FsclHz) {
  if (!ready(InstancePtr) || FsclHz == 0) return XST_FAILURE;
  // The dividers may only change while no transfer runs.
  if (in(InstancePtr, XIICPS_TRANS_SIZE_OFFSET) != 0) return XST_FAILURE;
  const u64 clk = InstancePtr->Config.InputClockHz;
  u32 bestA = 0, bestB = 0, bestHz = 0;
  // Tries all 256 divider pairs for clk / (22 * (a + 1) * (b + 1)). With a 108333336 Hz input and
  // 100000 Hz wanted, a product of 49 gives 100494, which is too fast, and 50 gives 98484. The
  // strict comparison keeps the first such pair, a = 0 and b = 49.
  for (u32 a = 0; a < 4; ++a)
    for (u32 b = 0; b < 64; ++b) {
      const u32 hz = u32(clk / (22 * (a + 1) * (b + 1)));
      if (hz <= FsclHz && hz > bestHz) bestA = a, bestB = b, bestHz = hz;
    }
  // Even the slowest setting is too fast: with that input clock, 22 * 4 * 64 gives 19235 Hz, so
  // lower requests fail and the register stays unchanged.
  if (bestHz == 0) return XST_FAILURE;
  u32 cr = in(InstancePtr, XIICPS_CR_OFFSET) & ~(XIICPS_CR_DIV_A_MASK | XIICPS_CR_DIV_B_MASK);
  cr |= bestA << XIICPS_CR_DIV_A_SHIFT | bestB << XIICPS_CR_DIV_B_SHIFT;
  out(InstancePtr, XIICPS_CR_OFFSET, cr);
  InstancePtr->SClkHz = bestHz;
  return XST_SUCCESS;
}

// Works from the dividers in the register and not from SClkHz, so after a reset it reports the
// rate of zero dividers, the input clock over 22.
u32 XIicPs_GetSClk(XIicPs* InstancePtr) {
  if (!ready(InstancePtr)) return 0;
  const u32 cr = in(InstancePtr, XIICPS_CR_OFFSET);
  const u32 a = (cr & XIICPS_CR_DIV_A_MASK) >> XIICPS_CR_DIV_A_SHIFT;
  const u32 b = (cr & XIICPS_CR_DIV_B_MASK) >> XIICPS_CR_DIV_B_SHIFT;
  return u32(u64(InstancePtr->Config.InputClockHz) / (22 * (a + 1) * (b + 1)));
}

s32 XIicPs_MasterSendPolled(XIicPs* InstancePtr, const u8* MsgPtr, s32 ByteCount, u16 SlaveAddr) {
  if (!ready(InstancePtr) || ByteCount < 0 || (ByteCount > 0 && !MsgPtr)) return XST_FAILURE;
  // More than the FIFO holds: keep the bus until the last byte is queued.
  const bool hold = ByteCount > XIICPS_FIFO_DEPTH;
  setupMaster(InstancePtr, false, hold);
  s32 queued = 0;
  const auto fill = [&] {
    // During a send this register counts the bytes still in the FIFO, so the rest of the 16 places
    // are free.
    s32 room = XIICPS_FIFO_DEPTH - s32(in(InstancePtr, XIICPS_TRANS_SIZE_OFFSET));
    while (room-- > 0 && queued < ByteCount) out(InstancePtr, XIICPS_DATA_OFFSET, MsgPtr[queued++]);
  };
  // The FIFO is loaded before the address goes out, so the controller has data as soon as it
  // starts. Of 40 bytes, 16 go in here and 24 follow in the loop as room appears.
  fill();
  out(InstancePtr, XIICPS_ADDR_OFFSET, SlaveAddr & 0x3FFU);
  Progress progress;
  while (queued < ByteCount) {
    if ((in(InstancePtr, XIICPS_ISR_OFFSET) & kSendErrors) || progress.stalled()) {
      clearHold(InstancePtr);
      return XST_FAILURE;
    }
    // A completion seen while the bus is held only means the FIFO ran dry.
    out(InstancePtr, XIICPS_ISR_OFFSET, XIICPS_IXR_COMP_MASK);
    const s32 before = queued;
    fill();
    // Only bytes accepted by the FIFO count as progress; polling alone lets the stall timer run
    // out.
    if (queued != before) progress.made();
  }
  // Released only now that the last byte is queued; earlier, an empty FIFO would end the message
  // too soon, and later, the bus would stay held.
  if (hold) clearHold(InstancePtr);
  return waitComplete(InstancePtr, kSendErrors) ? XST_SUCCESS : XST_FAILURE;
}

s32 XIicPs_MasterRecvPolled(XIicPs* InstancePtr, u8* MsgPtr, s32 ByteCount, u16 SlaveAddr) {
  if (!ready(InstancePtr) || ByteCount <= 0 || !MsgPtr) return XST_FAILURE;
  // The transfer size register takes at most 255, so longer reads run in chunks on a held bus: 600
  // bytes are requested as 255, 255 and 90.
  const bool hold = ByteCount > XIICPS_MAX_TRANSFER_SIZE;
  setupMaster(InstancePtr, true, hold);
  s32 requested = ByteCount > XIICPS_MAX_TRANSFER_SIZE ? XIICPS_MAX_TRANSFER_SIZE : ByteCount;
  out(InstancePtr, XIICPS_TRANS_SIZE_OFFSET, u32(requested));
  out(InstancePtr, XIICPS_ADDR_OFFSET, SlaveAddr & 0x3FFU);
  s32 received = 0;
  bool holding = hold;
  Progress progress;
  while (received < ByteCount) {
    const u32 isr = in(InstancePtr, XIICPS_ISR_OFFSET);
    if ((isr & kRecvErrors) || progress.stalled()) {
      clearHold(InstancePtr);
      return XST_FAILURE;
    }
    // Draining stops at the requested count, which never exceeds ByteCount, so the caller's buffer
    // cannot be overrun.
    while (received < requested && (in(InstancePtr, XIICPS_SR_OFFSET) & XIICPS_SR_RXDV_MASK)) {
      MsgPtr[received++] = u8(in(InstancePtr, XIICPS_DATA_OFFSET));
      progress.made();
    }
    if (holding && requested < ByteCount && received == requested) {
      // The controller holds the bus after each chunk; ask for the next one, and let the last
      // one end with a STOP.
      const s32 left = ByteCount - requested;
      const s32 chunk = left > XIICPS_MAX_TRANSFER_SIZE ? XIICPS_MAX_TRANSFER_SIZE : left;
      // Clears the finished chunk's completion, so that the final waitComplete does not mistake it
      // for the end of the whole read.
      out(InstancePtr, XIICPS_ISR_OFFSET, XIICPS_IXR_COMP_MASK);
      out(InstancePtr, XIICPS_TRANS_SIZE_OFFSET, u32(chunk));
      requested += chunk;
      if (requested == ByteCount) {
        clearHold(InstancePtr);
        holding = false;
      }
    }
  }
  return waitComplete(InstancePtr, kRecvErrors) ? XST_SUCCESS : XST_FAILURE;
}

// Has no readiness check, so the instance must already hold its base address; the same goes for
// the four functions' shared need in XIicPs_Abort, XIicPs_Reset and XIicPs_DisableSlaveMonitor.
s32 XIicPs_BusIsBusy(XIicPs* InstancePtr) {
  return (in(InstancePtr, XIICPS_SR_OFFSET) & XIICPS_SR_BA_MASK) ? 1 : 0;
}

void XIicPs_Abort(XIicPs* InstancePtr) {
  out(InstancePtr, XIICPS_IDR_OFFSET, XIICPS_IXR_ALL_INTR_MASK);
  // Only the hold bit is dropped, so the dividers survive and a new transfer can follow without
  // setting the clock again.
  u32 cr = in(InstancePtr, XIICPS_CR_OFFSET) & ~XIICPS_CR_HOLD_MASK;
  out(InstancePtr, XIICPS_CR_OFFSET, cr | XIICPS_CR_CLR_FIFO_MASK);
  out(InstancePtr, XIICPS_ISR_OFFSET, in(InstancePtr, XIICPS_ISR_OFFSET));
}

void XIicPs_Reset(XIicPs* InstancePtr) {
  XIicPs_Abort(InstancePtr);
  // Replaces the whole control register, which also zeroes the dividers and leaves master mode.
  out(InstancePtr, XIICPS_CR_OFFSET, XIICPS_CR_CLR_FIFO_MASK);
  out(InstancePtr, XIICPS_TRANS_SIZE_OFFSET, 0);
  out(InstancePtr, XIICPS_TIME_OUT_OFFSET, 0x1F);
  out(InstancePtr, XIICPS_ISR_OFFSET, XIICPS_IXR_ALL_INTR_MASK);
  out(InstancePtr, XIICPS_IDR_OFFSET, XIICPS_IXR_ALL_INTR_MASK);
}

void XIicPs_DisableSlaveMonitor(XIicPs* InstancePtr) {
  out(InstancePtr, XIICPS_CR_OFFSET, in(InstancePtr, XIICPS_CR_OFFSET) & ~XIICPS_CR_SLVMON_MASK);
  out(InstancePtr, XIICPS_IDR_OFFSET, XIICPS_IXR_SLV_RDY_MASK);
}

}  // extern "C"
