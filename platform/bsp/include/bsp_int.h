// The interrupt controller: a handler per numbered source (0..95), run in interrupt context.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*BSP_INT_FNCT_PTR)(void* p_arg);

#define BSP_INT_ID_GLOBAL_TIMER 27u
#define BSP_INT_ID_PRIV_TIMER 29u
#define BSP_INT_ID_PRIV_WDT 30u
#define BSP_INT_SRC_MAX 96u

// Installs a handler for a source with its priority (lower runs first) for the cores in cpu_mask;
// false for a source that does not exist. The card's code runs its interrupts on core 0.
int BSP_IntVectSet(uint32_t int_id, uint8_t prio, uint8_t cpu_mask, BSP_INT_FNCT_PTR fnct, void* p_arg);
void BSP_IntVectClr(uint32_t int_id);
void BSP_IntSrcEn(uint32_t int_id);
void BSP_IntSrcDis(uint32_t int_id);
// 0: the dispatcher ends the interrupt after the handler; 1: the handler ends it with BSP_IntEOI.
void BSP_IntEOIModeSet(uint32_t int_id, uint8_t mode);
void BSP_IntEOI(uint32_t int_id);

#ifdef __cplusplus
}
#endif
