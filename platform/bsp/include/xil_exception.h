// Interrupt masking of the calling core (the IRQ bit of the processor's status register).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void Xil_ExceptionEnable(void);
void Xil_ExceptionDisable(void);

#ifdef __cplusplus
}
#endif
