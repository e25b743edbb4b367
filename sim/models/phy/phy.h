// Ethernet PHYs on a MAC's MDIO bus: IEEE 802.3 clause 22 register files with the vendor registers of
// a TI 10/100 PHY (identifiers 0x2000/0xA240) and a Micrel gigabit PHY (0x0022/0x1622).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace sim {

struct LinkPartner {
  bool present = true;
  // Advertisement register bits of the partner (register 4 layout) and gigabit abilities.
  uint16_t abilities = 0x01E1;  // 10/100 half and full, selector 802.3
  bool gigabitFull = true;
};

class Phy {
 public:
  enum class Kind { TI, Micrel };
  Phy(Kind kind, LinkPartner partner = {});

  uint16_t read(unsigned reg);
  void write(unsigned reg, uint16_t value);

  // Fault injection and set-up.
  void setPartner(LinkPartner partner);
  // A cable fault at this many metres (open end); nullopt: a good cable.
  void setCableFault(std::optional<double> metres) { cableFault_ = metres; }
  Kind kind() const { return kind_; }
  // Board time of the last completed auto-negotiation (0: none).
  uint64_t negotiatedAt() const { return negotiatedAt_; }

 private:
  void reset();
  void startAutoneg();
  void updateLink();
  uint16_t readExtended(uint16_t address);
  void writeExtended(uint16_t address, uint16_t value);
  uint16_t statusWord();

  Kind kind_;
  LinkPartner partner_;
  std::array<uint16_t, 32> regs_{};
  std::map<uint16_t, uint16_t> extended_;
  uint16_t mmdAddress_ = 0;
  uint16_t mmdControl_ = 0;
  uint64_t autonegDoneAt_ = 0;  // board time when the running negotiation completes
  uint64_t negotiatedAt_ = 0;
  uint64_t resetDoneAt_ = 0;
  uint64_t cableTestDoneAt_ = 0;
  std::optional<double> cableFault_;
  bool linkUp_ = false;
  int speed_ = 0;
  bool fullDuplex_ = false;
};

class MdioBus {
 public:
  void attach(unsigned address, std::shared_ptr<Phy> phy) { phys_[address] = std::move(phy); }
  void detach(unsigned address) { phys_.erase(address); }
  // An address with nothing on it reads all ones, as the bus's pull-up gives.
  uint16_t read(unsigned address, unsigned reg);
  void write(unsigned address, unsigned reg, uint16_t value);

 private:
  std::map<unsigned, std::shared_ptr<Phy>> phys_;
};

}  // namespace sim
