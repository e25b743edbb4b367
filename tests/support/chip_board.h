// The crypto chip on the card's I2C bus 0 (controller, GPIO, system control registers and the
// control EEPROM beside it), with its state in a fresh folder, attached for one test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesh/atcadev.h"
#include "kesh/osa_process.h"
#include "sim/harness.h"
#include "sim/models/atecc/atecc.h"
#include "support/i2c_board.h"

namespace chip_test {

using bytes = std::vector<unsigned char>;

class ChipBoard {
 public:
  explicit ChipBoard(sim::atecc::Kind kind = sim::atecc::Kind::ATECC608B, std::string dir = {});
  ~ChipBoard();

  // Runs body as the main task with bus 0 made; `bus` wraps it for the library.
  sim::BoardResult run(const std::function<void()>& body);

  std::string dir;
  i2c_test::I2CBoard i2c;
  std::unique_ptr<sim::atecc::Chip> chip;
  std::unique_ptr<osa_i2cbus_impl> bus;
};

extern const unsigned char kAuthKey[32];

// open, configure as the key store does (I/O protection on the 608s), write the authorisation key
// and lock the data.
void personalise(kesh::atcadev& dev);

// Output of the independent host implementation (atecc_host.py beside it).
std::string host_tool(const std::string& args);
std::string hex(const bytes& b);
bytes unhex(const std::string& text);

}  // namespace chip_test
