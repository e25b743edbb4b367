#include "card_board.h"

#include "sim/bus.h"
#include "sim/models/a9timer/a9timer.h"
#include "sim/models/i2c/i2c_board.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"
#include "sim/models/swdt/swdt.h"

namespace sim {

struct CardBoard::Models {
  slcr::Slcr slcr;
  swdt::Swdt swdt;
  a9timer::A9Timers timers;
  std::unique_ptr<qspi::Board> qspi;

  Models() {
    Bus& bus = Bus::instance();
    bus.attach(slcr::kBase, slcr::kSize, slcr);
    bus.attach(swdt::kBase, swdt::kSize, swdt);
    bus.attach(a9timer::kBase, a9timer::kSize, timers);
    qspi = std::make_unique<qspi::Board>(qspi::board_config());
    i2c::attachCardI2c();
  }

  ~Models() {
    i2c::detachCardI2c();
    qspi.reset();
    Bus& bus = Bus::instance();
    bus.detach(timers);
    bus.detach(swdt);
    bus.detach(slcr);
  }
};

CardBoard::CardBoard() : models_(std::make_unique<Models>()) {}
CardBoard::~CardBoard() = default;

}  // namespace sim
