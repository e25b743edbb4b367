// The console UART's registers on the bus (the board support's outbyte writes the console directly).
#pragma once

#include <cstdint>

namespace sim {

constexpr uint32_t kConsoleUartBase = 0xE0001000;

// Attaches the console UART once per process; run_board and the card program do it.
void attach_console_uart();

}  // namespace sim
