// Stopping the program: the card's abort. On the host it keeps apart from the C library's abort.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Run by BSP_Abort before the program stops (the crash path installs itself here).
extern void (*BSP_AbortHook)(void);

#ifdef __cplusplus
[[noreturn]]
#endif
void BSP_Abort(void);

#ifdef __cplusplus
}
#endif
