// The GPIO driver subset for the Zynq-7000 GPIO block: pin-wise data, direction and output enable.
#pragma once

#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef XIL_COMPONENT_IS_READY
#define XIL_COMPONENT_IS_READY 0x11111111U
#endif

#define XPAR_XGPIOPS_0_DEVICE_ID 0U
#define XPAR_XGPIOPS_0_BASEADDR 0xE000A000U

#define XGPIOPS_DATA_LSW_OFFSET 0x000U
#define XGPIOPS_DATA_MSW_OFFSET 0x004U
#define XGPIOPS_DATA_OFFSET 0x040U
#define XGPIOPS_DATA_RO_OFFSET 0x060U
#define XGPIOPS_DIRM_OFFSET 0x204U
#define XGPIOPS_OUTEN_OFFSET 0x208U
// Distances between banks: 8 bytes for masked data, because each bank has a lower and an upper
// half, 4 for plain data and 0x40 for direction and output enable.
#define XGPIOPS_DATA_MASK_OFFSET 0x8U
#define XGPIOPS_DATA_BANK_OFFSET 0x4U
#define XGPIOPS_REG_MASK_OFFSET 0x40U

// The banks hold 32 + 22 + 32 + 32 pins, so valid numbers run from 0 to 117.
#define XGPIOPS_MAX_PINS 118U
#define XGPIOPS_DIR_INPUT 0U
#define XGPIOPS_DIR_OUTPUT 1U

typedef struct {
  u16 DeviceId;
  UINTPTR BaseAddr;
} XGpioPs_Config;

typedef struct {
  XGpioPs_Config GpioConfig;
  u32 IsReady;
} XGpioPs;

XGpioPs_Config* XGpioPs_LookupConfig(u16 DeviceId);
s32 XGpioPs_CfgInitialize(XGpioPs* InstancePtr, const XGpioPs_Config* ConfigPtr, UINTPTR EffectiveAddr);
// Only bit 0 of Data counts, so a value of 2 drives the pin low.
void XGpioPs_WritePin(XGpioPs* InstancePtr, u32 Pin, u32 Data);
// A result of 0 also stands for a pin out of range or an instance that is not ready.
u32 XGpioPs_ReadPin(XGpioPs* InstancePtr, u32 Pin);
void XGpioPs_SetDirectionPin(XGpioPs* InstancePtr, u32 Pin, u32 Direction);
u32 XGpioPs_GetDirectionPin(XGpioPs* InstancePtr, u32 Pin);
void XGpioPs_SetOutputEnablePin(XGpioPs* InstancePtr, u32 Pin, u32 OpEnable);

#ifdef __cplusplus
}
#endif
