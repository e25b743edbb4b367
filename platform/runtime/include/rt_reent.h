// The runtime library's reentrancy context: errno, the standard streams and the string functions'
// saved state of one task. The kernel's task-switch hook points _impure_ptr at the running task's
// context; before the kernel runs, and for tasks without one, the global context is current.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RT_REENT_BLOCK_SIZE 288u  // bytes the card's runtime library needs for one context

struct _reent {
  int _errno;
  FILE* _stdin;
  FILE* _stdout;
  FILE* _stderr;
  int _inc;
  char _emergency[25];
  char* _strtok_last;  // strtok's position
  unsigned int _rand_next;
  char* _asctime_buf;
  int _getdate_err;
  unsigned char _mbstate[8];
};

extern struct _reent* _impure_ptr;
extern struct _reent* const _global_impure_ptr;

// Fills a cleared block as a fresh context; its streams are the shared global ones.
void rt_reent_init(struct _reent* r);

// errno of the current context.
int* rt_errno(void);

// Lock hooks the runtime library calls around its allocator and its environment; supplied by the
// platform layer.
void __malloc_lock(struct _reent* r);
void __malloc_unlock(struct _reent* r);
void __env_lock(struct _reent* r);
void __env_unlock(struct _reent* r);

#ifdef __cplusplus
}
#endif
