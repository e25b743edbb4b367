// The console UART: every byte the card sends goes to a capture that tests read, and, when echo
// is on, to standard output.
#pragma once

#include <string>

namespace sim {

void console_put(char c);
void console_write(const char* text, std::size_t length);
// The text captured since the last clear.
std::string console_text();
void console_clear();
void set_console_echo(bool on);

}  // namespace sim
