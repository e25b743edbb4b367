// Programmable-logic loading through the processor configuration access port.
#include "fabric.h"

#include "bsp_sleep.h"
#include "cal/kernel/ExitHandler.h"
#include "cal/kernel/SlcrAccess.h"
#include "console.h"
#include "xdevcfg.h"
#include "xil_cache.h"
#include "xil_io.h"
#include "xtime_l.h"

namespace {

constexpr u32 kIoPllCtrl = 0xF8000108;
constexpr u32 kPcapClkCtrl = 0xF8000168;
constexpr u32 kLevelShifters = 0xF8000900;
// 9750000 ticks in 30 ms means a timer of 325 MHz; at another clock rate the same number is a
// different wait.
constexpr XTime kResetWait = 9750000;  // 30 ms of the global timer
constexpr unsigned kPulseUs = 5000;
// Counts status polls, not time.
constexpr unsigned kWaitBudget = 1000000;

XDcfg g_dcfg;

// Null is for a caller that has already printed its reason.
[[noreturn]] void fail(const char* message) {
  if (message) print_syncro("%s", message);
  print_syncro("FPGA loaded, rc = %d\r\n", -1);
  restart();
}

void setLevelShifters(u32 value) {
  cal::kernel::slcrWrite(kLevelShifters, value);
}

// Waits until PCFG_INIT reads the given level; false when 30 ms pass first.
bool waitInit(bool high) {
  XTime t0, now;
  XTime_GetTime(&t0);
  for (;;) {
    // The time first, then the level: a wait held up for a while (a busy host) still sees a level
    // that came in time, and fails only on a level read after the bound had passed.
    XTime_GetTime(&now);
    if (((XDcfg_GetStatusRegister(&g_dcfg) & XDCFG_STATUS_PCFG_INIT_MASK) != 0) == high) return true;
    if (now - t0 >= kResetWait) return false;
  }
}

// One PROG_B pulse, then the wait for PCFG_INIT to fall; false when it stays high for 30 ms.
bool resetPulse(u32 ctrl) {
  // PROG_B is driven high first so that the write that follows makes a falling edge, also on a
  // second try. It is left low on return, and FabricInit raises it again.
  XDcfg_WriteReg(g_dcfg.Config.BaseAddr, XDCFG_CTRL_OFFSET, ctrl | XDCFG_CTRL_PCFG_PROG_B_MASK);
  // With the AES fuse bit set in the control register, the falling edge gets 5 ms before and after
  // it; otherwise the writes follow directly.
  if (XDcfg_GetControlRegister(&g_dcfg) & XDCFG_CTRL_PCFG_AES_FUSE_MASK) {
    BSP_USleep(kPulseUs);
    XDcfg_WriteReg(g_dcfg.Config.BaseAddr, XDCFG_CTRL_OFFSET, ctrl & ~XDCFG_CTRL_PCFG_PROG_B_MASK);
    BSP_USleep(kPulseUs);
  } else {
    XDcfg_WriteReg(g_dcfg.Config.BaseAddr, XDCFG_CTRL_OFFSET, ctrl & ~XDCFG_CTRL_PCFG_PROG_B_MASK);
  }
  return waitInit(false);
}

}  // namespace

int waitPcapStatus(u32 mask) {
  unsigned budget = kWaitBudget;
  u32 status = XDcfg_IntrGetStatus(&g_dcfg);
  // The wanted bits are tested before the error flags, so a status showing both counts as success
  // here; FabricInit looks at the error flags once more at the end.
  while ((status & mask) != mask) {
    if (status & XDCFG_IXR_ERROR_FLAGS_MASK) {
      print_syncro("FATAL errors in PCAP %lx\r\n", static_cast<unsigned long>(status));
      return -1;
    }
    if (budget == 0) {
      print_syncro("PCAP transfer timed out\r\n");
      return -1;
    }
    --budget;
    status = XDcfg_IntrGetStatus(&g_dcfg);
  }
  // Only the awaited bits are cleared. A configuration-done bit that rises during the DMA wait is
  // therefore still there for the next wait.
  XDcfg_IntrClear(&g_dcfg, status & mask);
  return 0;
}

bool FabricInit(uint32_t* words, uint32_t count) {
  print_syncro("IO_PLL_CTRL    %08lx\r\n", static_cast<unsigned long>(Xil_In32(kIoPllCtrl)));
  print_syncro("PCAP_CLK_CTRL  %08lx\r\n", static_cast<unsigned long>(Xil_In32(kPcapClkCtrl)));
  print_syncro("Load bitstream at %p of %lu bytes\r\n", static_cast<void*>(words), 4ul * count);
  // The DMA reads memory and not the cache, so the words must be written back before the transfer
  // starts.
  Xil_DCacheFlushRange(reinterpret_cast<INTPTR>(words), 4 * count);

  XDcfg_Config* config = XDcfg_LookupConfig(XPAR_XDCFG_0_DEVICE_ID);
  if (!config || XDcfg_CfgInitialize(&g_dcfg, config, config->BaseAddr) != XST_SUCCESS) {
    print_syncro("XDcfg_CfgInitialize failed\r\n");
    fail("PCAP init fail\r\n");
  }
  XDcfg_IntrClear(&g_dcfg, 0xFFFFFFFF);
  // Read again after clearing everything: an error flag that shows now is a present fault and not
  // a leftover.
  u32 ints = XDcfg_IntrGetStatus(&g_dcfg);
  if (ints & XDCFG_IXR_ERROR_FLAGS_MASK) {
    print_syncro("FATAL errors in PCAP %lx\r\n", static_cast<unsigned long>(ints));
    fail("PCAP_CLEAR_STATUS_FAIL\r\n");
  }
  u32 status = XDcfg_GetStatusRegister(&g_dcfg);
  print_syncro("PCAP:StatusReg = 0x%.8lx\r\n", static_cast<unsigned long>(status));
  if (status & XDCFG_STATUS_DMA_CMD_Q_F_MASK) {
    print_syncro("PCAP_DEVICE_BUSY\r\n");
    fail("PCAP_CLEAR_STATUS_FAIL\r\n");
  }
  print_syncro("PCAP:device ready\r\n");
  // Commands still in the queue are accepted only if the DMA-done flag is up, which is then
  // cleared so that the later wait cannot mistake it for this transfer.
  if (!(status & XDCFG_STATUS_DMA_CMD_Q_E_MASK)) {
    if (!(XDcfg_IntrGetStatus(&g_dcfg) & XDCFG_IXR_DMA_DONE_MASK)) {
      print_syncro("PCAP:IntStatus indicates error\r\n");
      fail("PCAP_CLEAR_STATUS_FAIL\r\n");
    }
    XDcfg_IntrClear(&g_dcfg, XDCFG_IXR_DMA_DONE_MASK);
  }
  // The count is cleared by writing ones to its bits.
  if (status & XDCFG_STATUS_DMA_DONE_CNT_MASK)
    XDcfg_WriteReg(g_dcfg.Config.BaseAddr, XDCFG_STATUS_OFFSET, status | XDCFG_STATUS_DMA_DONE_CNT_MASK);
  print_syncro("PCAP:Clear done\r\n");

  setLevelShifters(0xA);
  print_syncro("Level Shifter Value = 0x%lx\r\n", static_cast<unsigned long>(Xil_In32(kLevelShifters)));

  const u32 ctrl = XDcfg_GetControlRegister(&g_dcfg);
  // The second pulse is sent only when PCFG_INIT did not fall after the first.
  if (!resetPulse(ctrl) && !resetPulse(ctrl)) {
    print_syncro("Fabric Init failed\r\n");
    fail("FabricInit() failed\r\n");
  }
  XDcfg_WriteReg(g_dcfg.Config.BaseAddr, XDCFG_CTRL_OFFSET, ctrl | XDCFG_CTRL_PCFG_PROG_B_MASK);
  // The rise of PCFG_INIT is waited for with a bound, so that a stuck fabric restarts the card.
  if (!waitInit(true)) {
    print_syncro("Fabric Init failed\r\n");
    fail("FabricInit() failed\r\n");
  }
  print_syncro("Devcfg Status register = 0x%lx\r\n", static_cast<unsigned long>(XDcfg_GetStatusRegister(&g_dcfg)));
  print_syncro("PCAP:Fabric is Initialized done\r\n");

  // The low address bit marks the last DMA command of the transfer, so 0x00100000 is passed as
  // 0x00100001. The words must be aligned to 4 bytes for that bit to be free.
  const uintptr_t source = reinterpret_cast<uintptr_t>(words) | 1;
  // Lengths are in 32-bit words, not bytes. The invalid destination address tells the driver that
  // the data goes to the configuration port instead of memory.
  const u32 s = XDcfg_Transfer(&g_dcfg, reinterpret_cast<void*>(source), count,
                               reinterpret_cast<void*>(uintptr_t(XDCFG_DMA_INVALID_ADDRESS)), count,
                               XDCFG_NON_SECURE_PCAP_WRITE);
  if (s != XST_SUCCESS) {
    print_syncro("Status of XDcfg_Transfer = %d\r\n", int(s));
    fail(nullptr);
  }
  if (waitPcapStatus(XDCFG_IXR_DMA_DONE_MASK) != 0) fail("PCAP_DMA_DONE_FAIL\r\n");
  print_syncro("DMA Done ! \n\r");
  // A finished DMA only means the data was sent; the fabric reports separately that it is
  // configured.
  if (waitPcapStatus(XDCFG_IXR_PCFG_DONE_MASK) != 0) fail("PCAP_FPGA_DONE_FAIL\r\n");
  print_syncro("FPGA Done !\r\n");
  if (XDcfg_IntrGetStatus(&g_dcfg) & XDCFG_IXR_ERROR_FLAGS_MASK) fail("Errors in PCAP\r\n");
  // This value is written only after both waits and the last error check have passed.
  setLevelShifters(0xF);
  print_syncro("FPGA loaded, rc = %d\r\n", 0);
  print_syncro("write count %lu\r\n", static_cast<unsigned long>(XDcfg_ReadReg(g_dcfg.Config.BaseAddr, XDCFG_WRITE_COUNT_OFFSET)));
  print_syncro("read  count %lu\r\n", static_cast<unsigned long>(XDcfg_ReadReg(g_dcfg.Config.BaseAddr, XDCFG_READ_COUNT_OFFSET)));
  return true;
}
