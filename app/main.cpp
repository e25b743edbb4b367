// The program's entry: the kernel's first task runs the start-up. On the simulated board the card
// program calls this once per boot, in place of the C runtime calling main.
#include "bsp_os.h"
#include "cal/kernel/CalKernel.h"
#include "startup.h"

int quarn_app_main() {
  calStartupHook = quarn::startup;
  BSP_OS_Start(calRunStartupHook);
  return 0;
}
