#include "sim/card/card_board.h"

#include <cstdio>

#include "sim/bus.h"
#include "sim/models/gem/gem.h"
#include "sim/models/a9timer/a9timer.h"
#include "sim/models/atecc/atecc.h"
#include "sim/models/cpu1/cpu1.h"
#include "sim/models/designid/designid.h"
#include "sim/models/devcfg/devcfg.h"
#include "sim/models/i2c/i2c_board.h"
#include "sim/models/i2c/i2c_bus.h"
#include "sim/models/qspi/qspi_controller.h"
#include "sim/models/slcr/slcr.h"
#include "sim/models/swdt/swdt.h"
#include "sim/models/phy/phy.h"
#include "sim/models/plseed/plseed.h"
#include "sim/models/sdhci/sdhci.h"
#include "sim/models/wire/wire.h"
#include "sim/soc.h"

namespace sim {

namespace {

// An empty tap picks the in-process wire. The recorder wraps whichever wire was chosen, so a
// capture works with either kind.
std::shared_ptr<Wire> makeWire(const CardWiring& wiring) {
  std::shared_ptr<Wire> wire;
  if (wiring.tap.empty()) {
    wire = std::make_shared<InProcessWire>();
  } else {
    wire = std::make_shared<TapWire>(wiring.tap);
  }
  if (!wiring.pcap.empty()) wire = std::make_shared<RecordedWire>(wire, std::make_shared<PcapWriter>(wiring.pcap));
  return wire;
}

constexpr unsigned kPhyAddress = 1;

struct Fault {
  std::string name;
  unsigned long value;
};

// The faults a boot takes, one row each: the name, what its number counts (none: it takes no
// value) and what it does.
struct FaultKind {
  const char* name;
  const char* number;
  const char* does;
};

constexpr FaultKind kFaults[] = {
    {"flash-power-cut", "N", "power cut at the N-th program or erase of flash chip 0"},
    {"flash-program-fail", "N", "the next N page programs of chip 0 fail"},
    {"flash-erase-fail", "N", "the next N erases of chip 0 fail"},
    {"flash-slow", "K", "programs, erases and register writes of chip 0 take K times as long"},
    {"i2c-sda-stuck", "K", "a slave holds SDA low until K clock pulses"},
    {"i2c-scl-stuck", nullptr, "SCL stuck low"},
    {"eth-rx-lockup", nullptr, "the MAC's receiver locks up"},
    {"eth-no-cable", nullptr, "no cable in the Ethernet socket: the PHY finds no link partner"},
    {"sd-cmd-timeout", nullptr, "the SD card never answers a command"},
    {"sd-data-crc", "N", "the next N SD data blocks carry a bad CRC"},
    {"sd-stays-busy", nullptr, "a write leaves the SD card busy for good"},
};

// The fault a text names and why it is refused (empty when it is good).
std::string parseFault(const std::string& text, Fault& fault) {
  const size_t eq = text.find('=');
  fault.name = text.substr(0, eq);
  fault.value = 1;
  const FaultKind* kind = nullptr;
  for (const FaultKind& k : kFaults)
    if (fault.name == k.name) kind = &k;
  if (!kind) return "unknown fault " + fault.name;
  if (!kind->number) return eq == std::string::npos ? "" : "fault " + fault.name + " takes no value";
  if (eq == std::string::npos) return "fault " + fault.name + " needs a number: " + fault.name + "=" + kind->number;
  const std::string number = text.substr(eq + 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9 ||
      std::stoul(number) == 0)
    return "bad number in fault " + text + " (1 or more)";
  fault.value = std::stoul(number);
  return "";
}

}  // namespace

std::string faultHelp() {
  std::string out;
  for (const FaultKind& k : kFaults) {
    char row[160];
    const std::string name = std::string(k.name) + (k.number ? std::string("=") + k.number : "");
    std::snprintf(row, sizeof row, "  %-21s %s\n", name.c_str(), k.does);
    out += row;
  }
  return out;
}

std::string faultError(const std::string& text) {
  Fault fault;
  return parseFault(text, fault);
}

struct CardBoard::Models {
  slcr::Slcr slcr;
  swdt::Swdt swdt;
  a9timer::A9Timers timers;
  devcfg::Devcfg devcfg;
  plseed::PlSeed plseed;
  designid::DesignId designId;
  cpu1::SecondCore secondCore;
  std::unique_ptr<qspi::Board> qspi;
  std::shared_ptr<MdioBus> mdio = std::make_shared<MdioBus>();
  // Shared with the MDIO bus and kept here as well, so that eth-no-cable can still reach it after
  // it is attached.
  std::shared_ptr<Phy> phy = std::make_shared<Phy>(Phy::Kind::TI);
  std::unique_ptr<Gem> gem;
  sdhci::Controller sdhci;

  explicit Models(const CardWiring& wiring) {
    Bus& bus = Bus::instance();
    bus.attach(slcr::kBase, slcr::kSize, slcr);
    bus.attach(swdt::kBase, swdt::kSize, swdt);
    bus.attach(a9timer::kBase, a9timer::kSize, timers);
    devcfg.attach();
    plseed.attach();
    designId.attach();
    secondCore.attach();
    qspi = std::make_unique<qspi::Board>(qspi::board_config());
    i2c::attachCardI2c();
    sdhci.attach();  // after the GPIO block: the card-detect switch drives MIO 9
    for (const std::string& problem : soc::problems()) std::fprintf(stderr, "card: %s\n", problem.c_str());
    // The crypto chip as the board directory's "soc" file has it: chip=absent, chip=failing.
    const std::string chip = soc::setting("chip").value_or("");
    if (chip != "absent") {
      atecc::Chip& c = atecc::attachCardChip();
      if (chip == "failing") c.inject(atecc::Chip::Fault::NoAnswer, ~0u);
    }
    // phy=absent: nothing answers on the MDIO bus.
    if (soc::setting("phy").value_or("") != "absent") mdio->attach(kPhyAddress, phy);
    gem = std::make_unique<Gem>(mdio, makeWire(wiring));
    bus.attach(Gem::kBase0, Gem::kSize, *gem);
  }

  // Undoes the constructor, mostly in reverse. The MAC leaves the bus before it is destroyed,
  // since the bus would otherwise keep a pointer to freed memory, and the SD controller goes while
  // the GPIO block it drives is still there.
  ~Models() {
    Bus& bus = Bus::instance();
    bus.detach(*gem);
    gem.reset();
    sdhci.detach();
    // Runs whatever the chip setting was, so also when no chip was attached.
    atecc::detachCardChip();
    i2c::detachCardI2c();
    qspi.reset();
    secondCore.detach();
    designId.detach();
    plseed.detach();
    devcfg.detach();
    bus.detach(timers);
    bus.detach(swdt);
    bus.detach(slcr);
  }
};

CardBoard::CardBoard(const CardWiring& wiring, const std::vector<std::string>& faults)
    : models_(std::make_unique<Models>(wiring)) {
  for (const std::string& text : faults) {
    Fault fault;
    if (!parseFault(text, fault).empty()) continue;
    nor::Chip* flash = models_->qspi->chip(0);
    if (fault.name == "flash-power-cut" && flash) flash->faults().powerCutAt = fault.value;
    if (fault.name == "flash-program-fail" && flash) flash->faults().programFails = static_cast<unsigned>(fault.value);
    if (fault.name == "flash-erase-fail" && flash) flash->faults().eraseFails = static_cast<unsigned>(fault.value);
    if (fault.name == "flash-slow" && flash) flash->faults().slowdown = double(fault.value);
    if (fault.name == "i2c-sda-stuck") i2c::Bus::bus0().holdSdaLow(static_cast<unsigned>(fault.value));
    if (fault.name == "i2c-scl-stuck") i2c::Bus::bus0().setSclStuckLow(true);
    if (fault.name == "eth-rx-lockup") models_->gem->injectRxLockup();
    if (fault.name == "eth-no-cable") models_->phy->setPartner(LinkPartner{false});
    if (fault.name.rfind("sd-", 0) == 0) {
      sdhci::CardFaults sd;
      sd.commandTimeout = fault.name == "sd-cmd-timeout";
      sd.dataCrc = fault.name == "sd-data-crc" ? static_cast<unsigned>(fault.value) : 0;
      sd.staysBusy = fault.name == "sd-stays-busy";
      models_->sdhci.setFaults(sd);
    }
  }
}
CardBoard::~CardBoard() = default;

}  // namespace sim
