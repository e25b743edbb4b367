// The board directory (state that survives a restart: flash images, EEPROM image, crypto-chip state,
// on-chip key area, strap settings) and the ways a boot ends.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// The directory of the board being run.
const std::filesystem::path& board_dir();
// Chooses the board directory (created when missing); run_board and the card program set it.
void set_board_dir(const std::filesystem::path& dir);

enum class BootEnd {
  Restart,    // MIO 15 driven high, watchdog expiry
  PowerLoss,  // fault injection: power cut in the middle of a program or erase
  Handoff,    // control passed to the loaded firmware
  Halt,       // the program ended without any of the above
};

const char* to_string(BootEnd how);

// Ends the current boot; the card program reports it and, for a restart, boots again.
// Called on a task, the task never runs again. Called with no boot running (a model's unit test),
// it throws BootEnded.
[[noreturn]] void end_boot(BootEnd how, const std::string& detail);

struct BootEnded : std::runtime_error {
  BootEnded(BootEnd how_, const std::string& detail_)
      : std::runtime_error(std::string(to_string(how_)) + ": " + detail_), how(how_), detail(detail_) {}
  BootEnd how;
  std::string detail;
};

namespace detail {
struct EndState {
  bool ended = false;
  BootEnd how = BootEnd::Halt;
  std::string detail;
};
void reset_boot_end();
// Notes how the boot ends (the first note counts) without stopping anything.
void record_boot_end(BootEnd how, const std::string& detail);
bool boot_ended();
// Regions of the loaded program named before a hand-off (cleared by reset_boot_end).
struct LoadedImage {
  uint32_t address;
  uint32_t length;
};
void note_loaded_image(uint32_t address, uint32_t length);
std::vector<LoadedImage> loaded_images();
EndState boot_end();
// The kernel's way to stop the calling task for good once a boot has ended; returns when the
// caller is not a task of the running boot.
void set_end_boot_hook(void (*hook)());
}  // namespace detail

}  // namespace sim
