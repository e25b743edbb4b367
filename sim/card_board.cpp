/*
 * Puts a smaller set of card models on the process-wide register bus for one boot and takes them
 * off again. All the work sits in the constructor and destructor of Models; CardBoard only holds
 * it. The bus does not own the models, so they must be detached before they are destroyed.
 */
#include "card_board.h"

#include "sim/bus.h"
#include "sim/gem.h"
#include "sim/models/a9timer/a9timer.h"
#include "sim/models/atecc/atecc.h"
#include "sim/models/i2c/i2c_board.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"
#include "sim/models/swdt/swdt.h"
#include "sim/phy.h"
#include "sim/wire.h"

namespace sim {

namespace {

std::shared_ptr<Wire> makeWire(const CardWiring& wiring) {
  std::shared_ptr<Wire> wire;
  if (wiring.tap.empty()) {
    wire = std::make_shared<InProcessWire>();
  } else {
    wire = std::make_shared<TapWire>(wiring.tap);
  }
  // The recorder wraps the wire chosen above, so frames are captured with or without a TAP device.
  if (!wiring.pcap.empty()) wire = std::make_shared<RecordedWire>(wire, std::make_shared<PcapWriter>(wiring.pcap));
  return wire;
}

constexpr unsigned kPhyAddress = 1;

}  // namespace

struct CardBoard::Models {
  slcr::Slcr slcr;
  swdt::Swdt swdt;
  a9timer::A9Timers timers;
  std::unique_ptr<qspi::Board> qspi;
  std::shared_ptr<MdioBus> mdio = std::make_shared<MdioBus>();
  std::unique_ptr<Gem> gem;

  explicit Models(const CardWiring& wiring) {
    Bus& bus = Bus::instance();
    bus.attach(slcr::kBase, slcr::kSize, slcr);
    bus.attach(swdt::kBase, swdt::kSize, swdt);
    bus.attach(a9timer::kBase, a9timer::kSize, timers);
    qspi = std::make_unique<qspi::Board>(qspi::board_config());
    i2c::attachCardI2c();
    atecc::attachCardChip();
    // The MDIO bus holds the only reference to the PHY, which is attached before the MAC is given
    // that bus.
    mdio->attach(kPhyAddress, std::make_shared<Phy>(Phy::Kind::TI));
    gem = std::make_unique<Gem>(mdio, makeWire(wiring));
    bus.attach(Gem::kBase0, Gem::kSize, *gem);
  }

  // Mirrors the constructor backwards. The MAC is detached before its reset, or the bus would keep
  // a pointer to a destroyed object.
  ~Models() {
    Bus& bus = Bus::instance();
    bus.detach(*gem);
    gem.reset();
    atecc::detachCardChip();
    i2c::detachCardI2c();
    qspi.reset();
    bus.detach(timers);
    bus.detach(swdt);
    bus.detach(slcr);
  }
};

CardBoard::CardBoard(const CardWiring& wiring) : models_(std::make_unique<Models>(wiring)) {}
// Defined here because the unique_ptr needs the complete Models type to delete it.
CardBoard::~CardBoard() = default;

}  // namespace sim
