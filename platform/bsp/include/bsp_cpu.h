// The processor: core identity.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The multiprocessor affinity register; its low four bits are the calling core's number.
uint32_t BSP_ReadMpidr(void);

#ifdef __cplusplus
}
#endif
