// Processor port of the kernel: the card's basic types and the critical-section macros.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t CPU_INT08U;
typedef int8_t CPU_INT08S;
typedef uint16_t CPU_INT16U;
typedef int16_t CPU_INT16S;
typedef uint32_t CPU_INT32U;
typedef int32_t CPU_INT32S;
typedef uint64_t CPU_INT64U;
typedef int64_t CPU_INT64S;
typedef char CPU_CHAR;
typedef uint8_t CPU_BOOLEAN;
typedef uint32_t CPU_STK;
typedef uint32_t CPU_STK_SIZE;
typedef uint32_t CPU_SR;
typedef uint32_t CPU_TS;
typedef uintptr_t CPU_ADDR;

#define DEF_FALSE 0u
#define DEF_TRUE 1u

// Masks interrupts on the calling core and returns the previous mask state; nests.
CPU_SR CPU_SR_Save(void);
void CPU_SR_Restore(CPU_SR sr);

#define CPU_SR_ALLOC() CPU_SR cpu_sr = 0
#define CPU_CRITICAL_ENTER() \
  do {                       \
    cpu_sr = CPU_SR_Save();  \
  } while (0)
#define CPU_CRITICAL_EXIT() \
  do {                      \
    CPU_SR_Restore(cpu_sr); \
  } while (0)

#ifdef __cplusplus
}
#endif
