// The second processor core as the first one sees it during start-up. The board support's reset
// code holds it in a wait-for-event loop: at every event (SEV) it reads the reset code's jump word and
// goes there. The boot ROM's own wait loop at 0xFFFFFF2C does the same with the boot ROM's jump
// address word at 0xFFFFFFF0, in the on-chip memory's high mapping (the window this model serves):
// while that word holds the loop's own address the core keeps waiting; another address starts it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/bus.h"

namespace sim::cpu1 {

constexpr uint32_t kOcmHighBase = 0xFFFF0000;
constexpr uint32_t kOcmHighSize = 0x10000;
constexpr uint32_t kBootRomJumpWord = 0xFFFFFFF0;
constexpr uint32_t kBootRomWaitLoop = 0xFFFFFF2C;
// The board support's reset code keeps its jump word at the top of the on-chip memory.
constexpr uint32_t kResetJumpWord = 0x0003FFF0;

enum class State { ResetWait, BootRomWait, Started };

class SecondCore : public MappedDevice {
 public:
  SecondCore();
  ~SecondCore() override;

  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;

  // An event from the first core (SEV): the waiting core reads its jump word.
  void event();
  State state() const;
  // Where a started core went.
  uint32_t startedAt() const;

 private:
  void onAttach() override;

  mutable std::mutex mutex_;
  std::vector<uint8_t> ram_;
  State state_ = State::ResetWait;
  uint32_t startedAt_ = 0;
};

}  // namespace sim::cpu1
