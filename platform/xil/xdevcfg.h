/* Device configuration interface (devcfg) driver: the processor configuration access port's
 * registers and its DMA transfer, the subset the card's code calls. */
#pragma once

#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XPAR_XDCFG_0_DEVICE_ID 0U
#define XPAR_XDCFG_0_BASEADDR 0xF8007000U

#define XDCFG_CTRL_OFFSET 0x00U
#define XDCFG_LOCK_OFFSET 0x04U
#define XDCFG_CFG_OFFSET 0x08U
#define XDCFG_INT_STS_OFFSET 0x0CU
#define XDCFG_INT_MASK_OFFSET 0x10U
#define XDCFG_STATUS_OFFSET 0x14U
#define XDCFG_DMA_SRC_ADDR_OFFSET 0x18U
#define XDCFG_DMA_DEST_ADDR_OFFSET 0x1CU
#define XDCFG_DMA_SRC_LEN_OFFSET 0x20U
#define XDCFG_DMA_DEST_LEN_OFFSET 0x24U
#define XDCFG_WRITE_COUNT_OFFSET 0x88U
#define XDCFG_READ_COUNT_OFFSET 0x8CU

#define XDCFG_CTRL_PCFG_PROG_B_MASK 0x40000000U
#define XDCFG_CTRL_PCFG_AES_FUSE_MASK 0x00001000U
/* XDcfg_CfgInitialize() sets this bit and the next one together to route configuration through the
   PCAP. */
#define XDCFG_CTRL_PCAP_PR_MASK 0x08000000U
#define XDCFG_CTRL_PCAP_MODE_MASK 0x04000000U

#define XDCFG_STATUS_DMA_CMD_Q_F_MASK 0x80000000U
#define XDCFG_STATUS_DMA_CMD_Q_E_MASK 0x40000000U
/* A two-bit field at bits 28 and 29, so its value, 0 to 3, is read by masking and then shifting
   right by 28. */
#define XDCFG_STATUS_DMA_DONE_CNT_MASK 0x30000000U
#define XDCFG_STATUS_PCFG_INIT_MASK 0x00000010U

/* The XDCFG_IXR masks apply to the word from XDcfg_IntrGetStatus() and can be passed to
   XDcfg_IntrClear(). */
#define XDCFG_IXR_DMA_DONE_MASK 0x00002000U
#define XDCFG_IXR_D_P_DONE_MASK 0x00001000U
#define XDCFG_IXR_PCFG_DONE_MASK 0x00000004U
#define XDCFG_IXR_ERROR_FLAGS_MASK 0x0074C840U
#define XDCFG_IXR_ALL_MASK 0xF8F7F87FU

/* Used in place of a memory address for the PCAP side of a transfer, which has no address of its
   own. */
#define XDCFG_DMA_INVALID_ADDRESS 0xFFFFFFFFU

/* Transfer types. */
#define XDCFG_SECURE_PCAP_WRITE 1U
#define XDCFG_NON_SECURE_PCAP_WRITE 1U

typedef struct {
  u16 DeviceId;
  u32 BaseAddr;
} XDcfg_Config;

typedef struct {
  XDcfg_Config Config;
  /* Set to 1 by XDcfg_CfgInitialize(); XDcfg_Transfer() fails while it is 0. */
  u32 IsReady;
} XDcfg;

/* Returns a pointer into a static table, not a copy, or null when no entry has this DeviceId. */
XDcfg_Config* XDcfg_LookupConfig(u16 DeviceId);
s32 XDcfg_CfgInitialize(XDcfg* InstancePtr, XDcfg_Config* ConfigPtr, u32 EffectiveAddress);
u32 XDcfg_ReadReg(u32 BaseAddr, u32 Offset);
void XDcfg_WriteReg(u32 BaseAddr, u32 Offset, u32 Data);
u32 XDcfg_GetControlRegister(XDcfg* InstancePtr);
/* Reads the register, changes the bits in Mask and writes it back, so two contexts changing it at
   once can lose an update. */
void XDcfg_SetControlRegister(XDcfg* InstancePtr, u32 Mask);
void XDcfg_UnsetControlRegister(XDcfg* InstancePtr, u32 Mask);
u32 XDcfg_GetStatusRegister(XDcfg* InstancePtr);
u32 XDcfg_IntrGetStatus(XDcfg* InstancePtr);
void XDcfg_IntrClear(XDcfg* InstancePtr, u32 Mask);
/* Starts a DMA transfer: source (bit 0 set on the last transfer), lengths in words. */
u32 XDcfg_Transfer(XDcfg* InstancePtr, void* SourcePtr, u32 SrcWordLength, void* DestPtr, u32 DestWordLength,
                   u32 TransferType);

#ifdef __cplusplus
}
#endif
