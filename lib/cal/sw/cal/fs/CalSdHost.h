// The program's host callbacks for the kit's SD card layer on the SoC's first SD host controller
// (standard register set at 0xE0100000): power, clocks, bus width, card detect on MIO 9, commands
// and SDMA transfers, polled to completion under the kit's SD task.
#pragma once

#include <cstdint>

#include "xfs/xfs_sd.h"

namespace cal::fs::sd {

constexpr uint32_t kHostBase = 0xE0100000;

// Prepares the controller (interrupt signals off, status bits 0x00FF000B enabled, internal clock
// stopped), creates the completion semaphore "HcEvtSem" (fatal 1003 when it cannot) and fills the
// callback table.
void prepareHost(xfs_sd_host &host);

// The card clock the set-clock callback chooses for a request: the result in Hz and the divider
// field (0 at full speed), or -1 when even the largest divider is too fast.
struct ClockChoice {
  int32_t hz;
  uint32_t divider;
};
ClockChoice clockFor(uint32_t hz);

// Forgets the semaphore of an earlier boot of the simulated board.
void resetHostForBoot();

}  // namespace cal::fs::sd
