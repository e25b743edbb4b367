/*
 * Models two kinds of Ethernet PHY as register files whose state is worked out from board time
 * when software looks, with no timer or event behind it. A reset or a start of negotiation just
 * stores a deadline; updateLink() later compares it with now_ns() and settles link, speed and
 * duplex. Status reads go through statusWord(), which calls updateLink() first, so a poll sees the
 * link of that moment. MdioBus picks the PHY by the low five address bits.
 */
#include "sim/models/phy/phy.h"

#include "sim/clock.h"

#include <cmath>

namespace sim {

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kAutonegTime = 2000 * kMs;  // typical negotiation with a partner
constexpr uint64_t kResetTime = 1 * kMs;
constexpr uint64_t kCableTestTime = 20 * kMs;

// Clause 22 registers
constexpr unsigned kBmcr = 0, kBmsr = 1, kId1 = 2, kId2 = 3, kAnar = 4, kAnlpar = 5, kAner = 6;
constexpr unsigned kGbcr = 9, kGbsr = 10, kMmdCtrl = 13, kMmdData = 14;
constexpr uint16_t kBmcrReset = 0x8000, kBmcrLoopback = 0x4000, kBmcrSpeedLsb = 0x2000, kBmcrAnEnable = 0x1000,
                   kBmcrPowerDown = 0x0800, kBmcrRestartAn = 0x0200, kBmcrFullDuplex = 0x0100, kBmcrSpeedMsb = 0x0040;
constexpr uint16_t kBmsrAnComplete = 0x0020, kBmsrLink = 0x0004;

// TI vendor registers
constexpr unsigned kTiPhysts = 0x10, kTiBicsr1 = 0x1B, kTiCdcr = 0x1E, kTiPhyrcr = 0x1F;
// Micrel vendor register
constexpr unsigned kMicPhyControl = 0x1F;

}  // namespace

Phy::Phy(Kind kind, LinkPartner partner) : kind_(kind), partner_(partner) {
  reset();
  // The negotiation that reset() started keeps its deadline, so the link still needs its 2 s after
  // construction.
  resetDoneAt_ = 0;  // the power-on reset is over before software can look
}

// With auto-negotiation on, a new partner drops the link until a fresh negotiation ends; in forced
// mode updateLink() changes the link at once.
void Phy::setPartner(LinkPartner partner) {
  partner_ = partner;
  if (regs_[kBmcr] & kBmcrAnEnable) startAutoneg();
  updateLink();
}

// Partner and cable fault survive, since they describe the outside world rather than the PHY's
// registers.
void Phy::reset() {
  regs_.fill(0);
  extended_.clear();
  if (kind_ == Kind::TI) {
    regs_[kBmcr] = kBmcrAnEnable | kBmcrSpeedLsb | kBmcrFullDuplex;
    regs_[kBmsr] = 0x7849;
    regs_[kId1] = 0x2000;
    regs_[kId2] = 0xA240;
    regs_[0x19] = 0x8000;  // automatic crossover on
  } else {
    regs_[kBmcr] = kBmcrAnEnable | kBmcrFullDuplex | kBmcrSpeedMsb;
    regs_[kBmsr] = 0x7949;
    regs_[kId1] = 0x0022;
    regs_[kId2] = 0x1622;
    regs_[kGbcr] = 0x0300;
  }
  regs_[kAnar] = 0x01E1;
  resetDoneAt_ = now_ns() + kResetTime;
  startAutoneg();
}

// Clearing negotiatedAt_ lets updateLink() record the new completion time.
void Phy::startAutoneg() {
  linkUp_ = false;
  negotiatedAt_ = 0;
  autonegDoneAt_ = now_ns() + kAutonegTime;
}

void Phy::updateLink() {
  const uint16_t bmcr = regs_[kBmcr];
  if (!partner_.present || (bmcr & kBmcrPowerDown)) {
    linkUp_ = false;
    regs_[kAnlpar] = 0;
    return;
  }
  if (bmcr & kBmcrAnEnable) {
    // Before the deadline the link stays down, as startAutoneg() left it.
    if (now_ns() < autonegDoneAt_) return;
    // Records the deadline, not the time of the poll: started at 0 and first polled at 5 s, this
    // gives 2 s.
    if (negotiatedAt_ == 0) negotiatedAt_ = autonegDoneAt_;
    // The best shared ability wins, gigabit first. Own 0x01E1 with a partner's 0x0061 leaves
    // 0x0061, which has no 100 Mbit bit and gives 10 Mbit full duplex.
    const uint16_t common = regs_[kAnar] & partner_.abilities;
    const bool gigabit = kind_ == Kind::Micrel && (regs_[kGbcr] & 0x0200) && partner_.gigabitFull;
    regs_[kAnlpar] = static_cast<uint16_t>(partner_.abilities | 0x4000);
    regs_[kAner] |= 0x0001;
    if (kind_ == Kind::Micrel) regs_[kGbsr] = partner_.gigabitFull ? 0x0800 : 0;
    if (gigabit) {
      speed_ = 1000;
      fullDuplex_ = true;
    } else if (common & 0x0180) {
      speed_ = 100;
      fullDuplex_ = (common & 0x0100) != 0;
    } else if (common & 0x0060) {
      speed_ = 10;
      fullDuplex_ = (common & 0x0040) != 0;
    } else {
      linkUp_ = false;  // nothing in common
      return;
    }
    linkUp_ = true;
    return;
  }
  // Forced mode: the link follows the forced speed when a partner is there.
  speed_ = (bmcr & kBmcrSpeedMsb) ? 1000 : (bmcr & kBmcrSpeedLsb) ? 100 : 10;
  // The TI kind is a 10/100 part, so a forced 1000 falls back to 100.
  if (kind_ == Kind::TI && speed_ == 1000) speed_ = 100;
  fullDuplex_ = (bmcr & kBmcrFullDuplex) != 0;
  linkUp_ = true;
}

// The link and completion bits are masked out of the stored word and computed afresh; the rest are
// fixed abilities set by reset().
uint16_t Phy::statusWord() {
  updateLink();
  uint16_t bmsr = regs_[kBmsr] & ~(kBmsrAnComplete | kBmsrLink);
  if (linkUp_) bmsr |= kBmsrLink;
  if ((regs_[kBmcr] & kBmcrAnEnable) && linkUp_) bmsr |= kBmsrAnComplete;
  return bmsr;
}

uint16_t Phy::read(unsigned reg) {
  reg &= 31;
  switch (reg) {
    case kBmcr: {
      uint16_t v = regs_[kBmcr] & ~kBmcrRestartAn;
      if (now_ns() < resetDoneAt_) v |= kBmcrReset;
      return v;
    }
    case kBmsr:
      return statusWord();
    case kMmdData:
      // Bits 15..14 of the control register choose what the data register means: zero is the
      // address, anything else the data at that address. The device number in the low bits plays
      // no part.
      if ((mmdControl_ & 0xC000) != 0) return readExtended(mmdAddress_);
      return mmdAddress_;
    default:
      break;
  }
  if (kind_ == Kind::TI) {
    switch (reg) {
      case kTiPhysts: {
        // Called to refresh linkUp_, speed_ and fullDuplex_; its result is not needed here.
        statusWord();
        uint16_t v = 0;
        if (linkUp_) v |= 0x0001;
        if (linkUp_ && speed_ == 10) v |= 0x0002;
        if (linkUp_ && fullDuplex_) v |= 0x0004;
        if (regs_[kBmcr] & kBmcrLoopback) v |= 0x0008;
        if ((regs_[kBmcr] & kBmcrAnEnable) && linkUp_) v |= 0x0010;
        return v;
      }
      case kTiCdcr: {
        // Bit 15 reads as written while the cable test runs. Once the 20 ms are over it reads 0
        // and bit 1 reads 1, until a new start moves the deadline.
        uint16_t v = regs_[kTiCdcr] & ~0x0003;
        if (cableTestDoneAt_ != 0 && now_ns() >= cableTestDoneAt_) v = (v & ~0x8000) | 0x0002;
        return v;
      }
      case kTiPhyrcr: {
        uint16_t v = regs_[kTiPhyrcr];
        if (now_ns() < resetDoneAt_) v |= 0x8000;
        return v;
      }
      default:
        break;
    }
  } else if (reg == kMicPhyControl) {
    statusWord();
    // Bits 6..3 come from the live link, whatever was written there: 1000 Mbit full duplex reads
    // 0x0048.
    uint16_t v = regs_[kMicPhyControl] & ~0x0078;
    if (linkUp_) {
      v |= speed_ == 1000 ? 0x0040 : speed_ == 100 ? 0x0020 : 0x0010;
      if (fullDuplex_) v |= 0x0008;
    }
    return v;
  }
  return regs_[reg];
}

void Phy::write(unsigned reg, uint16_t value) {
  reg &= 31;
  switch (reg) {
    case kBmcr: {
      if (value & kBmcrReset) {
        // The other bits of the value are lost, because the reset loads the defaults.
        reset();
        return;
      }
      // The old value must be taken before the store, as the edges of the enable and power-down
      // bits decide whether negotiation restarts.
      const uint16_t old = regs_[kBmcr];
      regs_[kBmcr] = value & ~kBmcrRestartAn;
      const bool anTurnedOn = (value & kBmcrAnEnable) && !(old & kBmcrAnEnable);
      const bool poweredUp = !(value & kBmcrPowerDown) && (old & kBmcrPowerDown);
      if ((value & kBmcrAnEnable) && ((value & kBmcrRestartAn) || anTurnedOn || poweredUp)) startAutoneg();
      updateLink();
      return;
    }
    case kBmsr:
    case kId1:
    case kId2:
    case kAnlpar:
    case kAner:
    case kGbsr:
      return;  // read-only
    case kMmdCtrl:
      mmdControl_ = value;
      return;
    case kMmdData:
      if ((mmdControl_ & 0xC000) == 0) {
        mmdAddress_ = value;
      } else {
        writeExtended(mmdAddress_, value);
      }
      return;
    default:
      break;
  }
  if (kind_ == Kind::TI) {
    switch (reg) {
      case kTiPhyrcr:
        if (value & 0x8000) {
          reset();
          return;
        }
        if (value & 0x4000) startAutoneg();
        // Bits 15 and 14 are commands that clear themselves, so they are not stored.
        regs_[kTiPhyrcr] = value & 0x3FFF;
        return;
      case kTiCdcr:
        regs_[kTiCdcr] = value;
        if (value & 0x8000) cableTestDoneAt_ = now_ns() + kCableTestTime;
        return;
      case kTiBicsr1:
        // The error count (bits 15..8) is the PHY's: bit 15 written only latches it, 0 on a clean loop.
        regs_[kTiBicsr1] = static_cast<uint16_t>(value & 0x00FF);
        return;
      default:
        break;
    }
  }
  regs_[reg] = value;
}

uint16_t Phy::readExtended(uint16_t address) {
  if (kind_ == Kind::TI && address >= 0x180 && address <= 0x184) {
    // Peak locations of the reflection test: one peak at the fault, the rest below the noise floor.
    if (address != 0x180 || !cableFault_) return 0;
    // A fault at 10 m gives x = 9.39 and (9.39 + 8) / 0.8621 = 20.2, so location 20. The result is
    // clamped to 0..255, which is reached at about 210 m.
    const double x = (*cableFault_ - 0.7) / 0.99;
    const long location = std::lround((x + 8.0) / 0.8621);
    return static_cast<uint16_t>(location < 0 ? 0 : location > 255 ? 255 : location);
  }
  // Looks up without inserting, so an address never written reads 0 and leaves the map unchanged.
  auto it = extended_.find(address);
  return it == extended_.end() ? 0 : it->second;
}

void Phy::writeExtended(uint16_t address, uint16_t value) { extended_[address] = value; }

uint16_t MdioBus::read(unsigned address, unsigned reg) {
  auto it = phys_.find(address & 31);
  return it == phys_.end() ? 0xFFFF : it->second->read(reg);
}

void MdioBus::write(unsigned address, unsigned reg, uint16_t value) {
  auto it = phys_.find(address & 31);
  // A write to an empty address is dropped.
  if (it != phys_.end()) it->second->write(reg, value);
}

}  // namespace sim
