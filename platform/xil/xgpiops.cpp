/*
 * Drives single GPIO pins through memory-mapped registers. Each pin call checks that the instance
 * is ready, turns the pin number into a bank and a bit, and then accesses that bank's register.
 * XGpioPs_CfgInitialize must come first: until then writes do nothing and reads give 0. Direction
 * and output enable are read, changed and written back without a lock, so callers must not let two
 * such updates of one bank overlap.
 */
#include "xgpiops.h"

#include "xil_io.h"

namespace {

XGpioPs_Config configTable[1] = {{XPAR_XGPIOPS_0_DEVICE_ID, XPAR_XGPIOPS_0_BASEADDR}};

// Banks: MIO 0-31, MIO 32-53, EMIO 54-85, EMIO 86-117.
bool locate(u32 pin, u32& bank, u32& bit) {
  // Pin 60 is not below 54 but below 86, so it is bank 2, bit 60 - 54 = 6.
  static const u32 firstPin[4] = {0, 32, 54, 86};
  if (pin >= XGPIOPS_MAX_PINS) return false;
  bank = pin < 32 ? 0 : pin < 54 ? 1 : pin < 86 ? 2 : 3;
  bit = pin - firstPin[bank];
  return true;
}

bool usable(const XGpioPs* g) { return g && g->IsReady == XIL_COMPONENT_IS_READY; }

// Fits only the direction and output-enable registers, which repeat every 0x40 bytes: the
// direction register of bank 1 is at 0x244. Data registers use smaller strides.
UINTPTR bankReg(const XGpioPs* g, u32 bank, u32 offset) {
  return g->GpioConfig.BaseAddr + bank * XGPIOPS_REG_MASK_OFFSET + offset;
}

void setBit(const XGpioPs* g, u32 bank, u32 bit, u32 offset, bool on) {
  const UINTPTR reg = bankReg(g, bank, offset);
  const u32 v = Xil_In32(reg);
  Xil_Out32(reg, on ? v | 1U << bit : v & ~(1U << bit));
}

}  // namespace

extern "C" {

XGpioPs_Config* XGpioPs_LookupConfig(u16 DeviceId) {
  return DeviceId == XPAR_XGPIOPS_0_DEVICE_ID ? &configTable[0] : nullptr;
}

s32 XGpioPs_CfgInitialize(XGpioPs* InstancePtr, const XGpioPs_Config* ConfigPtr, UINTPTR EffectiveAddr) {
  if (!InstancePtr || !ConfigPtr) return XST_FAILURE;
  InstancePtr->GpioConfig = *ConfigPtr;
  InstancePtr->GpioConfig.BaseAddr = EffectiveAddr;
  InstancePtr->IsReady = XIL_COMPONENT_IS_READY;
  return XST_SUCCESS;
}

void XGpioPs_WritePin(XGpioPs* InstancePtr, u32 Pin, u32 Data) {
  u32 bank, bit;
  if (!usable(InstancePtr) || !locate(Pin, bank, bit)) return;
  // The masked data write changes this one pin: upper half masks, lower half data.
  const u32 half = bit >= 16 ? 1 : 0;
  const u32 b = bit % 16;
  // A zero mask bit lets its data bit through. Pin 20 gives half 1 and b 4, so writing 1 sends
  // 0xFFEF0010 and leaves the other 15 pins alone.
  const u32 value = (~(1U << (b + 16)) & 0xFFFF0000U) | ((Data & 1U) << b);
  Xil_Out32(InstancePtr->GpioConfig.BaseAddr + bank * XGPIOPS_DATA_MASK_OFFSET + half * 4, value);
}

u32 XGpioPs_ReadPin(XGpioPs* InstancePtr, u32 Pin) {
  u32 bank, bit;
  if (!usable(InstancePtr) || !locate(Pin, bank, bit)) return 0;
  return Xil_In32(InstancePtr->GpioConfig.BaseAddr + XGPIOPS_DATA_RO_OFFSET + bank * XGPIOPS_DATA_BANK_OFFSET) >>
             bit & 1U;
}

void XGpioPs_SetDirectionPin(XGpioPs* InstancePtr, u32 Pin, u32 Direction) {
  u32 bank, bit;
  if (!usable(InstancePtr) || !locate(Pin, bank, bit)) return;
  // Any Direction other than XGPIOPS_DIR_OUTPUT makes the pin an input.
  setBit(InstancePtr, bank, bit, XGPIOPS_DIRM_OFFSET, Direction == XGPIOPS_DIR_OUTPUT);
}

u32 XGpioPs_GetDirectionPin(XGpioPs* InstancePtr, u32 Pin) {
  u32 bank, bit;
  if (!usable(InstancePtr) || !locate(Pin, bank, bit)) return 0;
  return Xil_In32(bankReg(InstancePtr, bank, XGPIOPS_DIRM_OFFSET)) >> bit & 1U;
}

void XGpioPs_SetOutputEnablePin(XGpioPs* InstancePtr, u32 Pin, u32 OpEnable) {
  u32 bank, bit;
  if (!usable(InstancePtr) || !locate(Pin, bank, bit)) return;
  setBit(InstancePtr, bank, bit, XGPIOPS_OUTEN_OFFSET, OpEnable != 0);
}

}  // extern "C"
