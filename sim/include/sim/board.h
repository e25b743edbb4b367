// The board directory (state that survives a restart: flash images, EEPROM image, crypto-chip state,
// on-chip key area, strap settings) and the ways a boot ends.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

// The directory of the board being run.
const std::filesystem::path& board_dir();

enum class BootEnd {
  Restart,    // MIO 15 driven high, watchdog expiry
  PowerLoss,  // fault injection: power cut in the middle of a program or erase
  Handoff,    // control passed to the loaded firmware
  Halt,       // the program ended without any of the above
};

// Ends the current boot; the card program reports it and, for a restart, boots again.
[[noreturn]] void end_boot(BootEnd how, const std::string& detail);

}  // namespace sim
