/* System watchdog timer (SWDT) driver: configuration lookup, start and stop, restart, output
 * enables and the counter-control fields. Every register write carries its access key. */
#pragma once

#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XPAR_XWDTPS_0_DEVICE_ID 0U
#define XPAR_XWDTPS_0_BASEADDR 0xF8005000U

/* Register offsets. */
#define XWDTPS_ZMR_OFFSET 0x0U
#define XWDTPS_CCR_OFFSET 0x4U
#define XWDTPS_RESTART_OFFSET 0x8U
#define XWDTPS_SR_OFFSET 0xCU

/* Zero mode: enable, reset output, interrupt output; writes need the key in bits 23..12. */
#define XWDTPS_ZMR_WDEN_MASK 0x00000001U
#define XWDTPS_ZMR_RSTEN_MASK 0x00000002U
#define XWDTPS_ZMR_IRQEN_MASK 0x00000004U
#define XWDTPS_ZMR_FIELDS_MASK 0x000001FFU
#define XWDTPS_ZMR_ZKEY_VAL 0x00ABC000U

/* Counter control: prescaler selector in bits 1..0, restart value in bits 13..2; key in 25..14. */
#define XWDTPS_CCR_CLKSEL_MASK 0x00000003U
#define XWDTPS_CCR_CRV_MASK 0x00003FFCU
#define XWDTPS_CCR_CRV_SHIFT 2U
#define XWDTPS_CCR_CKEY_VAL 0x00920000U

#define XWDTPS_RESTART_KEY_VAL 0x00001999U
#define XWDTPS_SR_WDZ_MASK 0x00000001U

/* Outputs for XWdtPs_EnableOutput / XWdtPs_DisableOutput. */
#define XWDTPS_RESET_SIGNAL 0x01U
#define XWDTPS_IRQ_SIGNAL 0x02U

/* Fields for XWdtPs_SetControlValue / XWdtPs_GetControlValue. */
#define XWDTPS_CLK_PRESCALE 0x01U
#define XWDTPS_COUNTER_RESET 0x02U

typedef struct {
  u16 DeviceId;
  UINTPTR BaseAddress;
} XWdtPs_Config;

typedef struct {
  XWdtPs_Config Config;
  u32 IsReady;
  u32 IsStarted;
} XWdtPs;

XWdtPs_Config* XWdtPs_LookupConfig(u16 DeviceId);
s32 XWdtPs_CfgInitialize(XWdtPs* InstancePtr, const XWdtPs_Config* ConfigPtr, UINTPTR EffectiveAddr);
void XWdtPs_Start(XWdtPs* InstancePtr);
void XWdtPs_Stop(XWdtPs* InstancePtr);
void XWdtPs_RestartWdt(XWdtPs* InstancePtr);
void XWdtPs_EnableOutput(XWdtPs* InstancePtr, u8 Signal);
void XWdtPs_DisableOutput(XWdtPs* InstancePtr, u8 Signal);
u32 XWdtPs_GetControlValue(XWdtPs* InstancePtr, u8 Control);
void XWdtPs_SetControlValue(XWdtPs* InstancePtr, u8 Control, u32 Value);
u32 XWdtPs_IsWdtExpired(XWdtPs* InstancePtr);

#ifdef __cplusplus
}
#endif
