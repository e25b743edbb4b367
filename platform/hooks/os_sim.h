// The kernel's side of the simulated board: what the board support and the test harness use to
// drive it. Not part of the kernel's API for the card's code.
#pragma once

#include "os.h"

#ifdef __cplusplus
extern "C" {
#endif

// A point where the running task may lose the CPU: due device events run, pending interrupts and
// the tick are delivered (when interrupts are not masked) and a higher-priority task that became
// ready takes over. The board support calls it after every register access and timer read.
void OS_SimSafePoint(void);

// Board time of the next thing due: a device event, or (interrupts permitting) a task's delay or
// time-out. UINT64_MAX when nothing is.
CPU_INT64U OS_SimNextDeadlineNs(void);

// Whether the calling host thread is the one that holds the CPU of a running kernel.
CPU_BOOLEAN OS_SimOnCpu(void);

// Whether the kernel runs (readable from any thread).
CPU_BOOLEAN OS_SimKernelRunning(void);

// Interrupt mask of the calling core (1 masked).
CPU_BOOLEAN OS_SimIrqMasked(void);

// The board's boot count since the process started; kernel objects remember the boot that made them.
CPU_INT32U OS_SimBootGen(void);

// Ends the boot from the calling task (the harness's main task after its body returned): the baton
// goes back to the thread that started the kernel and the calling thread ends. The end must have
// been recorded first (sim::detail::record_boot_end).
#ifdef __cplusplus
[[noreturn]]
#endif
void OS_SimLeaveBoot(void);

#ifdef __cplusplus
}
#endif
