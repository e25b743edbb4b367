// The I2C controller driver subset (polled master mode) for the Zynq-7000 I2C controllers.
#pragma once

#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Has the same value as in xgpiops.h, so both headers can be included together; change the two in
// step.
#define XIL_COMPONENT_IS_READY 0x11111111U

#define XPAR_XIICPS_NUM_INSTANCES 2U
#define XPAR_XIICPS_0_DEVICE_ID 0U
#define XPAR_XIICPS_0_BASEADDR 0xE0004000U
// XIicPs_SetSClk and XIicPs_GetSClk divide this number, so it must match the clock that really
// feeds the controller, or bus rates are off by the same ratio.
#define XPAR_XIICPS_0_I2C_CLK_FREQ_HZ 108333336U
#define XPAR_XIICPS_1_DEVICE_ID 1U
#define XPAR_XIICPS_1_BASEADDR 0xE0005000U
#define XPAR_XIICPS_1_I2C_CLK_FREQ_HZ 108333336U

// Register offsets and bits (technical reference, I2C controller).
#define XIICPS_CR_OFFSET 0x00U
#define XIICPS_SR_OFFSET 0x04U
#define XIICPS_ADDR_OFFSET 0x08U
#define XIICPS_DATA_OFFSET 0x0CU
// Bits stay set until a 1 is written to them.
#define XIICPS_ISR_OFFSET 0x10U
// Has two uses: on a send it tells how many bytes wait in the FIFO, on a receive it is written
// with the number of bytes to fetch.
#define XIICPS_TRANS_SIZE_OFFSET 0x14U
#define XIICPS_SLV_PAUSE_OFFSET 0x18U
#define XIICPS_TIME_OUT_OFFSET 0x1CU
// A set bit means the interrupt is disabled; bits change through the enable and disable registers
// below.
#define XIICPS_IMR_OFFSET 0x20U
#define XIICPS_IER_OFFSET 0x24U
#define XIICPS_IDR_OFFSET 0x28U

#define XIICPS_CR_RD_WR_MASK 0x0001U
#define XIICPS_CR_MS_MASK 0x0002U
#define XIICPS_CR_NEA_MASK 0x0004U
#define XIICPS_CR_ACKEN_MASK 0x0008U
#define XIICPS_CR_HOLD_MASK 0x0010U
#define XIICPS_CR_SLVMON_MASK 0x0020U
#define XIICPS_CR_CLR_FIFO_MASK 0x0040U
// Divider B has six bits (0 to 63) and divider A two (0 to 3); the hardware divides by each field
// plus one.
#define XIICPS_CR_DIV_B_SHIFT 8U
#define XIICPS_CR_DIV_B_MASK 0x3F00U
#define XIICPS_CR_DIV_A_SHIFT 14U
#define XIICPS_CR_DIV_A_MASK 0xC000U

#define XIICPS_SR_RXDV_MASK 0x0020U
#define XIICPS_SR_TXDV_MASK 0x0040U
#define XIICPS_SR_BA_MASK 0x0100U

#define XIICPS_IXR_COMP_MASK 0x0001U
#define XIICPS_IXR_DATA_MASK 0x0002U
#define XIICPS_IXR_NACK_MASK 0x0004U
#define XIICPS_IXR_TO_MASK 0x0008U
#define XIICPS_IXR_SLV_RDY_MASK 0x0010U
#define XIICPS_IXR_RX_OVR_MASK 0x0020U
#define XIICPS_IXR_TX_OVR_MASK 0x0040U
#define XIICPS_IXR_RX_UNF_MASK 0x0080U
#define XIICPS_IXR_ARB_LOST_MASK 0x0200U
// Covers bits 0 to 7 and bit 9; bit 8 is not an interrupt.
#define XIICPS_IXR_ALL_INTR_MASK 0x02FFU

// These two have no U suffix, so they compare with the s32 byte counts as signed numbers.
#define XIICPS_FIFO_DEPTH 16
#define XIICPS_MAX_TRANSFER_SIZE 255

typedef struct {
  u16 DeviceId;
  UINTPTR BaseAddress;
  u32 InputClockHz;
} XIicPs_Config;

typedef struct {
  XIicPs_Config Config;
  u32 IsReady;
  u32 SClkHz;  // the rate the dividers give, 0 before XIicPs_SetSClk
} XIicPs;

XIicPs_Config* XIicPs_LookupConfig(u16 DeviceId);
// EffectiveAddr replaces the base address from ConfigPtr in the instance's own copy; the table
// entry stays unchanged.
s32 XIicPs_CfgInitialize(XIicPs* InstancePtr, const XIicPs_Config* ConfigPtr, UINTPTR EffectiveAddr);
// Resets the controller's registers and checks their reset values.
s32 XIicPs_SelfTest(XIicPs* InstancePtr);
// Chooses the dividers of the highest rate not above FsclHz.
s32 XIicPs_SetSClk(XIicPs* InstancePtr, u32 FsclHz);
u32 XIicPs_GetSClk(XIicPs* InstancePtr);
// On failure the caller learns neither the cause nor how many bytes went through. A count of 0 is
// accepted here but refused by XIicPs_MasterRecvPolled.
s32 XIicPs_MasterSendPolled(XIicPs* InstancePtr, const u8* MsgPtr, s32 ByteCount, u16 SlaveAddr);
s32 XIicPs_MasterRecvPolled(XIicPs* InstancePtr, u8* MsgPtr, s32 ByteCount, u16 SlaveAddr);
s32 XIicPs_BusIsBusy(XIicPs* InstancePtr);
void XIicPs_Abort(XIicPs* InstancePtr);
// Unlike XIicPs_Abort this also clears the dividers, so XIicPs_SetSClk must follow.
void XIicPs_Reset(XIicPs* InstancePtr);
void XIicPs_DisableSlaveMonitor(XIicPs* InstancePtr);

#ifdef __cplusplus
}
#endif
