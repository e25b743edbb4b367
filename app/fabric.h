// Programmable-logic loading: a bitstream in memory into the FPGA fabric through the processor
// configuration access port. Every failure prints its reason and restarts the card.
#pragma once

#include <cstdint>

#include "xil_types.h"

// Returns only on success (true).
bool FabricInit(uint32_t* words, uint32_t count);
// 0 when every bit of mask is set in the interrupt status (then cleared), -1 on an error or time-out.
int waitPcapStatus(u32 mask);
