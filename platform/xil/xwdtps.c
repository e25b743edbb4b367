/*
 * Controls the system watchdog through memory-mapped registers. XWdtPs_CfgInitialize must run
 * first, because the calls that take an instance do nothing until IsReady is set. Settings are
 * read, changed and written back together with the register's key, without which the timer ignores
 * the write. There is no lock, so two updates of one register must not overlap.
 */
#include "xwdtps.h"

#include "xil_io.h"

static XWdtPs_Config XWdtPs_ConfigTable[] = {
    {XPAR_XWDTPS_0_DEVICE_ID, XPAR_XWDTPS_0_BASEADDR},
};

XWdtPs_Config* XWdtPs_LookupConfig(u16 DeviceId) {
  for (size_t i = 0; i < sizeof XWdtPs_ConfigTable / sizeof XWdtPs_ConfigTable[0]; ++i) {
    if (XWdtPs_ConfigTable[i].DeviceId == DeviceId) return &XWdtPs_ConfigTable[i];
  }
  return NULL;
}

/* Fills in the instance without touching the device, so IsStarted becomes 0 even if the timer is
   already running. */
s32 XWdtPs_CfgInitialize(XWdtPs* InstancePtr, const XWdtPs_Config* ConfigPtr, UINTPTR EffectiveAddr) {
  if (InstancePtr == NULL || ConfigPtr == NULL) return XST_FAILURE;
  InstancePtr->Config.DeviceId = ConfigPtr->DeviceId;
  InstancePtr->Config.BaseAddress = EffectiveAddr;
  InstancePtr->IsStarted = 0;
  InstancePtr->IsReady = 1;
  return XST_SUCCESS;
}

static u32 ReadReg(const XWdtPs* InstancePtr, u32 Offset) {
  return Xil_In32(InstancePtr->Config.BaseAddress + Offset);
}

static void WriteReg(const XWdtPs* InstancePtr, u32 Offset, u32 Value) {
  Xil_Out32(InstancePtr->Config.BaseAddress + Offset, Value);
}

/* Zero-mode fields: clear then set, written back with the key. */
static void UpdateZmr(XWdtPs* InstancePtr, u32 Clear, u32 Set) {
  /* The mask keeps only the real fields, so nothing read back can mix with the key. Starting from
     fields 0x1C2, setting the enable bit writes 0x00ABC1C3. */
  u32 Zmr = ReadReg(InstancePtr, XWDTPS_ZMR_OFFSET) & XWDTPS_ZMR_FIELDS_MASK;
  Zmr = (Zmr & ~Clear) | Set;
  WriteReg(InstancePtr, XWDTPS_ZMR_OFFSET, Zmr | XWDTPS_ZMR_ZKEY_VAL);
}

/* Signals are codes, not register bits: the interrupt signal is 2, but its enable mask is 4. An
   unknown code, or both codes combined, gives 0 and makes the callers return without a write. */
static u32 OutputMask(u8 Signal) {
  if (Signal == XWDTPS_RESET_SIGNAL) return XWDTPS_ZMR_RSTEN_MASK;
  if (Signal == XWDTPS_IRQ_SIGNAL) return XWDTPS_ZMR_IRQEN_MASK;
  return 0;
}

/* Sets the enable bit alone; prescaler, restart value and outputs stay as earlier calls left them. */
void XWdtPs_Start(XWdtPs* InstancePtr) {
  if (InstancePtr == NULL || !InstancePtr->IsReady) return;
  UpdateZmr(InstancePtr, 0, XWDTPS_ZMR_WDEN_MASK);
  InstancePtr->IsStarted = 1;
}

void XWdtPs_Stop(XWdtPs* InstancePtr) {
  if (InstancePtr == NULL || !InstancePtr->IsReady) return;
  UpdateZmr(InstancePtr, XWDTPS_ZMR_WDEN_MASK, 0);
  InstancePtr->IsStarted = 0;
}

/* Writing the key reloads the counter, so a running watchdog needs this call again before it
   counts down to zero. */
void XWdtPs_RestartWdt(XWdtPs* InstancePtr) {
  if (InstancePtr == NULL || !InstancePtr->IsReady) return;
  WriteReg(InstancePtr, XWDTPS_RESTART_OFFSET, XWDTPS_RESTART_KEY_VAL);
}

void XWdtPs_EnableOutput(XWdtPs* InstancePtr, u8 Signal) {
  if (InstancePtr == NULL || !InstancePtr->IsReady || OutputMask(Signal) == 0) return;
  UpdateZmr(InstancePtr, 0, OutputMask(Signal));
}

void XWdtPs_DisableOutput(XWdtPs* InstancePtr, u8 Signal) {
  if (InstancePtr == NULL || !InstancePtr->IsReady || OutputMask(Signal) == 0) return;
  UpdateZmr(InstancePtr, OutputMask(Signal), 0);
}

u32 XWdtPs_GetControlValue(XWdtPs* InstancePtr, u8 Control) {
  if (InstancePtr == NULL || !InstancePtr->IsReady) return 0;
  const u32 Ccr = ReadReg(InstancePtr, XWDTPS_CCR_OFFSET);
  if (Control == XWDTPS_CLK_PRESCALE) return Ccr & XWDTPS_CCR_CLKSEL_MASK;
  if (Control == XWDTPS_COUNTER_RESET) return (Ccr & XWDTPS_CCR_CRV_MASK) >> XWDTPS_CCR_CRV_SHIFT;
  return 0;
}

void XWdtPs_SetControlValue(XWdtPs* InstancePtr, u8 Control, u32 Value) {
  if (InstancePtr == NULL || !InstancePtr->IsReady) return;
  u32 Ccr = ReadReg(InstancePtr, XWDTPS_CCR_OFFSET) & (XWDTPS_CCR_CLKSEL_MASK | XWDTPS_CCR_CRV_MASK);
  if (Control == XWDTPS_CLK_PRESCALE) {
    Ccr = (Ccr & ~XWDTPS_CCR_CLKSEL_MASK) | (Value & XWDTPS_CCR_CLKSEL_MASK);
  } else if (Control == XWDTPS_COUNTER_RESET) {
    /* The field has 12 bits, so a Value above 0xFFF loses its upper bits: 0xFFF fills the field,
       while 0x1000 is stored as 0. The result of XWdtPs_GetControlValue is on the same scale. */
    Ccr = (Ccr & ~XWDTPS_CCR_CRV_MASK) | ((Value << XWDTPS_CCR_CRV_SHIFT) & XWDTPS_CCR_CRV_MASK);
  } else {
    return;
  }
  WriteReg(InstancePtr, XWDTPS_CCR_OFFSET, Ccr | XWDTPS_CCR_CKEY_VAL);
}

/* Gives 0 for an unready instance too, so 0 alone does not prove that the timer is running. */
u32 XWdtPs_IsWdtExpired(XWdtPs* InstancePtr) {
  if (InstancePtr == NULL || !InstancePtr->IsReady) return 0;
  return (ReadReg(InstancePtr, XWDTPS_SR_OFFSET) & XWDTPS_SR_WDZ_MASK) != 0 ? 1U : 0U;
}
