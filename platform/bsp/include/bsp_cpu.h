// The processor: core identity.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The multiprocessor affinity register; its low four bits are the calling core's number.
uint32_t BSP_ReadMpidr(void);

// The second core: the address of the jump word the board support's reset code waits on, and the
// event (SEV) that makes a waiting core read its jump word.
uint32_t BSP_Cpu1JumpWordAddress(void);
void BSP_SendEvent(void);

// Names a region the loaded program occupies, before BSP_Jump: the simulated board's hand-off
// report gives each region's SHA-256. Nothing to do on the card.
void BSP_LoadedImage(uint32_t address, uint32_t length);

// Calls the code at entry as a function without arguments: the hand-off to a loaded program. On
// the simulated board the boot ends there, with a report of what sits at the entry.
#ifdef __cplusplus
[[noreturn]]
#endif
void BSP_Jump(uint32_t entry);

#ifdef __cplusplus
}
#endif
