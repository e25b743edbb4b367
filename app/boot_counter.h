// The boot counter: how many more times the card tries the firmware in flash without the firmware
// confirming a good start. The text file "/flash0/startup.mon": "count version crc".
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

constexpr const char* kBootCounterFile = "/flash0/startup.mon";
constexpr unsigned short kFreshBootCounter = 5;

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR).
uint16_t crc16_ccitt(const unsigned char* data, size_t len);

}  // namespace quarn

unsigned short readBootCounter();
void writeBootCounter(unsigned short count);
