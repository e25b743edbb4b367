// Typed values of the control EEPROM, stored as records in the "qrdm" blocks of partition 0.
#pragma once

#include <cstdint>

#include "cal/storage/IStorage.h"

// The control EEPROM while start-up reads its values; null when none is available.
extern cal::IStorage* calEepromStorage;

// 1 when the value was found and length bytes were copied to destination, else 0.
extern "C" int CalEepromGetValueById(uint32_t id, void* destination, uint32_t length);

namespace cal {

constexpr uint32_t kValueIdHsBusDownLinkSpeed = 0x6494B190;
constexpr uint32_t kValueIdMac0 = 0x10491BE9;
constexpr uint32_t kValueIdNodeUid = 0x5D289921;

// True when partition 0 exists and every "qrdm" block of it passes its length and CRC check.
bool eepromContentValid(IStorage& storage);

// The start-up step: reads the identity from the control EEPROM 0x50 on bus 0, printing the
// "CAL: ..." lines. Targets of missing values are left as they are. Never throws; returns false
// when the EEPROM could not be used (bus, device or content) and the values were not read.
bool CalReadEepromIdentity(uint16_t& hsBusDownLinkSpeed, char (&mac0)[18], uint8_t (&nodeUid)[12]);

}  // namespace cal
