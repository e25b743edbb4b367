/*
 * Ends the program through the C library's abort, after running a hook if one is set.
 */
#include <cstdlib>

#include "bsp_abort.h"

extern "C" {

void (*BSP_AbortHook)(void) = nullptr;

void BSP_Abort(void) {
  if (BSP_AbortHook) BSP_AbortHook();
  std::abort();
}

}  // extern "C"
