// The card's runtime library (newlib): its reentrancy context, and the two calls the platform's
// runtime layer adds to it.
#pragma once

#include <reent.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RT_REENT_BLOCK_SIZE sizeof(struct _reent)

void rt_reent_init(struct _reent* r);
int* rt_errno(void);

#ifdef __cplusplus
}
#endif
