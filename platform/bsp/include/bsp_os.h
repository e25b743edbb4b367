// Board start-up: the kernel and the board support's first task.
#pragma once

#include "os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BSP_MAIN_TASK_PRIO 5u
#define BSP_MAIN_TASK_STK_SIZE (128u * 1024u)  // bytes

// The control block of the "Main Task".
extern OS_TCB BSP_MainTaskTCB;

// Initialises the kernel, creates the "Main Task" running first_task and starts the kernel.
// On the card it does not return; on the simulated board it returns when the boot ends.
void BSP_OS_Start(void (*first_task)(void));

#ifdef __cplusplus
}
#endif
