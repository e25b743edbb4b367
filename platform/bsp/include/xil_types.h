// Basic types of the board support.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uintptr_t UINTPTR;
typedef intptr_t INTPTR;

// These are long constants with zero for success, so a plain truth test reads success as false.
#define XST_SUCCESS 0L
#define XST_FAILURE 1L
#define XST_DEVICE_BUSY 21L
