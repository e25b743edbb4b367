// The card's I2C bus 0 on the simulated board: controller, GPIO with the recovery wiring, system
// control registers and the control EEPROM, attached for one test; lines of the console logger
// captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cal/i2c/I2CBusImpl.h"
#include "common/syslog/Loggers.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/eeprom/eeprom.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/i2c/i2c_controller.h"
#include "sim/models/slcr/slcr.h"
#include "support/scratch_dir.h"

namespace i2c_test {

class I2CBoard {
 public:
  I2CBoard() : eeprom(eeprom_file) {
    sim::i2c::Bus::bus0().reset();
    sim::i2c::controller0().reset();
    sim::gpio::gpio().reset();
    sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
    sim::i2c::controller0().attach();
    sim::gpio::gpio().attach();
    eeprom.setMemory({});
    eeprom.connect();
  }
  ~I2CBoard() {
    eeprom.disconnect();
    sim::gpio::gpio().detach();
    sim::i2c::controller0().detach();
    sim::Bus::instance().detach(slcr);
    sim::i2c::Bus::bus0().reset();
  }

  // Runs body as the main task with the console logger's lines collected; the bus table is emptied
  // before the kernel stops.
  sim::BoardResult run(const std::function<void()>& body) {
    lines.clear();
    return sim::run_board([&] {
      cc::syslog::consoleLogger().setCallback([this](const std::string& line) { lines.push_back(line); });
      body();
      cal::CalSetI2CBus(nullptr);
      cc::syslog::consoleLogger().setCallback({});
    });
  }

  sim::i2c::Bus& bus() { return sim::i2c::Bus::bus0(); }

  const std::string eeprom_file = test_support::scratch_dir("i2c-board") + "/eeprom.bin";
  sim::slcr::Slcr slcr;
  sim::eeprom::Eeprom eeprom;
  std::vector<std::string> lines;
};

}  // namespace i2c_test
