/* Compiler and platform glue of the TCP/IP kit. */
#ifndef QUARN_LWIP_ARCH_CC_H
#define QUARN_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
/* An assertion of the stack is reported through the kit's port; the program goes on. */
#ifdef __cplusplus
extern "C"
#endif
void xnet_assert_failed(const char *file, int line);
#define LWIP_PLATFORM_ASSERT(x) xnet_assert_failed(__FILE__, __LINE__)

#endif
