// The console UART (polled, 115200 baud).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void outbyte(char c);
void BSP_ConsoleWrite(const char* text, size_t length);

#ifdef __cplusplus
}
#endif
