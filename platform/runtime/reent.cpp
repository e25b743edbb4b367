/*
 * Defines the global reentrancy context and makes it current from the start, so rt_errno, which
 * follows _impure_ptr, works before any switch.
 */
#include <cstring>

#include "rt_reent.h"

static_assert(sizeof(struct _reent) <= RT_REENT_BLOCK_SIZE, "context must fit the card's block");

namespace {
struct _reent g_global_reent = {0, stdin, stdout, stderr, 0, {}, nullptr, 1, nullptr, 0, {}};
}  // namespace

extern "C" {

struct _reent* _impure_ptr = &g_global_reent;
struct _reent* const _global_impure_ptr = &g_global_reent;

void rt_reent_init(struct _reent* r) {
  r->_stdin = _global_impure_ptr->_stdin;
  r->_stdout = _global_impure_ptr->_stdout;
  r->_stderr = _global_impure_ptr->_stderr;
  // Fields not set here keep the cleared block's zeros.
  r->_rand_next = 1;
}

int* rt_errno(void) { return &_impure_ptr->_errno; }

}  // extern "C"
