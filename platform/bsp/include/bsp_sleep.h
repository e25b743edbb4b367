// Busy waits on the global timer (they do not give up the CPU).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void BSP_USleep(unsigned long useconds);
void BSP_Sleep(unsigned int seconds);

#ifdef __cplusplus
}
#endif
