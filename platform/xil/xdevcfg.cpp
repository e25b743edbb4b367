/*
 * Drives the device configuration block through memory-mapped registers. A caller looks up a
 * configuration and passes it to XDcfg_CfgInitialize(), which stores the base address that the
 * other instance calls add their offsets to. XDcfg_Transfer() only queues a DMA command and
 * returns, so its completion has to be followed through the status and interrupt registers.
 */
#include "xdevcfg.h"

#include <cstdint>

#include "xil_io.h"

namespace {
XDcfg_Config g_configs[] = {{XPAR_XDCFG_0_DEVICE_ID, XPAR_XDCFG_0_BASEADDR}};
}

extern "C" {

XDcfg_Config* XDcfg_LookupConfig(u16 DeviceId) {
  for (XDcfg_Config& c : g_configs) {
    if (c.DeviceId == DeviceId) return &c;
  }
  return nullptr;
}

// The base address comes from EffectiveAddress, not from ConfigPtr. This must run first, because
// the register accessors use the stored base without checking the instance.
s32 XDcfg_CfgInitialize(XDcfg* InstancePtr, XDcfg_Config* ConfigPtr, u32 EffectiveAddress) {
  if (!InstancePtr || !ConfigPtr) return XST_FAILURE;
  InstancePtr->Config.DeviceId = ConfigPtr->DeviceId;
  InstancePtr->Config.BaseAddr = EffectiveAddress;
  InstancePtr->IsReady = 1;
  // The PCAP takes over the configuration port (not the JTAG or the internal port).
  XDcfg_WriteReg(EffectiveAddress, XDCFG_CTRL_OFFSET,
                 XDcfg_ReadReg(EffectiveAddress, XDCFG_CTRL_OFFSET) | XDCFG_CTRL_PCAP_PR_MASK | XDCFG_CTRL_PCAP_MODE_MASK);
  return XST_SUCCESS;
}

u32 XDcfg_ReadReg(u32 BaseAddr, u32 Offset) { return Xil_In32(BaseAddr + Offset); }
void XDcfg_WriteReg(u32 BaseAddr, u32 Offset, u32 Data) { Xil_Out32(BaseAddr + Offset, Data); }

u32 XDcfg_GetControlRegister(XDcfg* InstancePtr) { return XDcfg_ReadReg(InstancePtr->Config.BaseAddr, XDCFG_CTRL_OFFSET); }
void XDcfg_SetControlRegister(XDcfg* InstancePtr, u32 Mask) {
  XDcfg_WriteReg(InstancePtr->Config.BaseAddr, XDCFG_CTRL_OFFSET, XDcfg_GetControlRegister(InstancePtr) | Mask);
}
void XDcfg_UnsetControlRegister(XDcfg* InstancePtr, u32 Mask) {
  XDcfg_WriteReg(InstancePtr->Config.BaseAddr, XDCFG_CTRL_OFFSET, XDcfg_GetControlRegister(InstancePtr) & ~Mask);
}
u32 XDcfg_GetStatusRegister(XDcfg* InstancePtr) { return XDcfg_ReadReg(InstancePtr->Config.BaseAddr, XDCFG_STATUS_OFFSET); }
u32 XDcfg_IntrGetStatus(XDcfg* InstancePtr) { return XDcfg_ReadReg(InstancePtr->Config.BaseAddr, XDCFG_INT_STS_OFFSET); }
// Status bits are cleared by writing ones, so the mask is written alone; a read-modify-write would
// also clear other pending bits.
void XDcfg_IntrClear(XDcfg* InstancePtr, u32 Mask) {
  XDcfg_WriteReg(InstancePtr->Config.BaseAddr, XDCFG_INT_STS_OFFSET, Mask);
}

u32 XDcfg_Transfer(XDcfg* InstancePtr, void* SourcePtr, u32 SrcWordLength, void* DestPtr, u32 DestWordLength,
                   u32 TransferType) {
  if (!InstancePtr || !InstancePtr->IsReady || TransferType != XDCFG_NON_SECURE_PCAP_WRITE) return XST_FAILURE;
  const u32 base = InstancePtr->Config.BaseAddr;
  // With the command queue full, the caller gets XST_DEVICE_BUSY before any DMA register is
  // touched and can try again later.
  if (XDcfg_GetStatusRegister(InstancePtr) & XDCFG_STATUS_DMA_CMD_Q_F_MASK) return XST_DEVICE_BUSY;
  XDcfg_WriteReg(base, XDCFG_DMA_SRC_ADDR_OFFSET, u32(reinterpret_cast<uintptr_t>(SourcePtr)));
  XDcfg_WriteReg(base, XDCFG_DMA_DEST_ADDR_OFFSET, u32(reinterpret_cast<uintptr_t>(DestPtr)));
  // Lengths count 32-bit words: a 4096-byte buffer is passed as 1024.
  XDcfg_WriteReg(base, XDCFG_DMA_SRC_LEN_OFFSET, SrcWordLength);
  XDcfg_WriteReg(base, XDCFG_DMA_DEST_LEN_OFFSET, DestWordLength);  // queues the command
  return XST_SUCCESS;
}

}  // extern "C"
