/*
 * Finds a PHY by scanning MDIO addresses and then forwards keyed parameters and diagnostics to the
 * device object made for it. open must succeed first; before that, setting the first scan address
 * is the one request that works. The packed parameter values are unpacked here, so the devices
 * receive plain speed and duplex codes or masks.
 */
#include "cal/eth/PhyLink.h"

namespace cal {

namespace {
// Auto-negotiation ability, 10 Mb/s full and half: every PHY we drive has them.
constexpr uint16_t kRequiredStatus = 0x1808;
}  // namespace

PhyLink::PhyLink(std::shared_ptr<IPhyAccess> access)
    : storage_(std::make_unique<PhyStorage>()), access_(std::move(access)) {}

bool PhyLink::open() {
  for (uint32_t address = firstAddress_; address <= 31; ++address) {
    uint16_t status;
    // 0xFFFF is what an undriven bus reads as, and it would pass the required-bits test, so it
    // needs its own check.
    if (!access_->phyRead(address, 1, &status) || status == 0xFFFF ||
        (status & kRequiredStatus) != kRequiredStatus) {
      continue;
    }
    uint16_t id1, id2;
    if (!access_->phyRead(address, 2, &id1) || !access_->phyRead(address, 3, &id2)) return false;
    // The first PHY that answers decides the result: if no factory knows its identifiers, the scan
    // ends instead of trying higher addresses.
    for (const auto& factory : phyDeviceFactories()) {
      if (auto device = factory(access_, address, id1, id2)) {
        // A repeated open replaces the device, and the new one needs init again before it can
        // advertise.
        device_ = std::move(device);
        address_ = address;
        return true;
      }
    }
    return false;
  }
  return false;
}

bool PhyLink::setParameter(phy::keys::parameter key, int value) {
  using namespace phy::keys;
  if (key == firstScanAddress) {
    if (value < 1 || value > 31) return false;
    firstAddress_ = static_cast<uint32_t>(value);
    return true;
  }
  if (!device_) return false;
  switch (key) {
    case init: return device_->init();
    case startBist: return device_->startBist();
    case startCableTest: return device_->startCableTest();
    case register9Bit8: return device_->setRegister9Bit8(value != 0);
    case reset: return device_->reset();
    case loopback: return device_->setLoopback(value != 0);
    case ledMode: return device_->setLedMode(value);
    // Bits 1 to 3 are the speed mask and bits 4 to 5 the duplex mask: 0x16 gives speeds 3 and
    // duplexes 1, that is 1000 and 100 full.
    case advertisement: return device_->setAdvertisement((value >> 1) & 7, (value >> 4) & 3);
    case linkMode: {
      // Bit 0 overrides the rest. Otherwise the fastest requested speed wins, full beats half, and
      // with no bits set the mode is 100 full; 0x28 gives 10 half.
      if (value & 0x01) return device_->restartAutoneg();
      int speed = 2;
      if (value & 0x02) speed = 1;
      else if ((value & 0x08) && !(value & 0x04)) speed = 4;
      const int duplex = ((value & 0x20) && !(value & 0x10)) ? 2 : 1;
      return device_->setSpeedDuplex(speed, duplex);
    }
    case mdix: return device_->setMdix(value & 0xFF);
    case powerDown: return device_->setPowerDown(value != 0);
    default: return false;
  }
}

bool PhyLink::getDiagnostic(phy::keys::diagnostic key, int* value) {
  using namespace phy::keys;
  if (!value || !device_) return false;
  switch (key) {
    case linkUp: {
      bool up = false;
      if (!device_->isLinkUp(&up)) return false;
      *value = up ? 1 : 0;
      return true;
    }
    case speed: return device_->getSpeed(value);
    case duplex: return device_->getDuplex(value);
    case bistErrors: return device_->getBistErrors(value);
    case cableFaultDistance: return device_->getCableFaultDistance(value);
    case phyAddress:
      *value = static_cast<int>(address_);
      return true;
    case autonegStatus: return device_->getAutonegStatus(value);
    default: return false;
  }
}

}  // namespace cal
