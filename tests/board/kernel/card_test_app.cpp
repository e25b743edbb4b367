// An application for the card program's own tests: the first boot restarts, the second hands
// off to an image it placed in DDR, counting boots in the board directory.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bsp_console.h"
#include "bsp_os.h"
#include "cal/kernel/CalKernel.h"
#include "sim/board.h"

namespace {

int bump_boot_count() {
  const auto path = sim::board_dir() / "boots";
  int n = 0;
  std::ifstream(path) >> n;
  std::ofstream(path) << ++n;
  return n;
}

void say(const std::string& text) { BSP_ConsoleWrite(text.data(), text.size()); }

void startup() {
  const int boot = bump_boot_count();
  say("boot " + std::to_string(boot) + "\r\n");
  threadSleep(30000);  // a long wait costs nothing
  if (boot == 1) sim::end_boot(sim::BootEnd::Restart, "watchdog");
  static const unsigned char image[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
  std::memcpy(reinterpret_cast<void*>(0x00100000), image, sizeof image);
  say("handoff to 0x00100000\r\n");
  sim::end_boot(sim::BootEnd::Handoff, "0x00100000");
}

}  // namespace

int quarn_app_main() {
  calStartupHook = startup;
  BSP_OS_Start(calRunStartupHook);
  return 0;
}
