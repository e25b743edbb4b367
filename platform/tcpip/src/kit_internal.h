// Shared between the kit's own parts.
#pragma once

#include <cstddef>
#include <vector>

#include "xnet/xnet_port.h"

namespace xnet {

// Gives back every kernel object lwIP made (or only forgets them when the boot that made them is
// gone) and starts a new generation of per-task semaphores.
void sysRelease(bool kernelObjectsAlive);
size_t sysObjectsInUse();
std::vector<xnet_port::TaskHandle> sysTasks();

// The network buffers' data blocks: attached to every buffer at the start (false when the program
// has too few), given back at the stop and at a new boot.
bool netbufsAttach();
void netbufsRelease();

// lwIP's own state back to what it was before the first start.
void restoreStackState();

}  // namespace xnet
