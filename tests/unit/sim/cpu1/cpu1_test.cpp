// The second core: parked by start-up in the boot ROM's wait loop, started from there by firmware.
#include <gtest/gtest.h>

#include <cstring>

#include "bsp_cpu.h"
#include "sim/bus.h"
#include "sim/memory.h"
#include "sim/models/cpu1/cpu1.h"

namespace {

using sim::cpu1::State;

void setResetJumpWord(uint32_t value) {
  sim::map_memory();
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(BSP_Cpu1JumpWordAddress())), &value, 4);
}

TEST(SecondCore, ParkedInTheBootRomThenStartedByFirmware) {
  sim::cpu1::SecondCore core;
  core.attach();
  auto& bus = sim::Bus::instance();
  setResetJumpWord(0);
  BSP_SendEvent();
  EXPECT_EQ(core.state(), State::ResetWait) << "no address yet: it waits on";

  // What start-up does: both jump words to the boot ROM's wait loop, then the event.
  setResetJumpWord(sim::cpu1::kBootRomWaitLoop);
  bus.write(sim::cpu1::kBootRomJumpWord, sim::cpu1::kBootRomWaitLoop, 4);
  BSP_SendEvent();
  EXPECT_EQ(core.state(), State::BootRomWait);
  BSP_SendEvent();
  EXPECT_EQ(core.state(), State::BootRomWait) << "its loop's own address keeps it there";

  // The booted firmware starts it.
  bus.write(sim::cpu1::kBootRomJumpWord, 0x00100040, 4);
  EXPECT_EQ(bus.read(sim::cpu1::kBootRomJumpWord, 4), 0x00100040u);
  BSP_SendEvent();
  EXPECT_EQ(core.state(), State::Started);
  EXPECT_EQ(core.startedAt(), 0x00100040u);
  core.detach();
  setResetJumpWord(0);
}

}  // namespace
