// The PHY on the Ethernet link's MDIO bus: found by scanning, driven through a device object chosen
// by its identifiers (a TI 10/100 PHY or a Micrel gigabit PHY).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cal/eth/ICalLink.h"
#include "cal/eth/IEthLink.h"

namespace cal {
namespace phy::keys {

// Has no values; it fills the event key slot of the ICalExtendedLink template.
enum event : int {};

// Keys of PhyLink::setParameter. A number without a name here, such as 4, is refused there.
enum parameter : int {
  // The value is ignored for this key, as it is for the two starts below and for reset.
  init = 0,
  startBist = 1,
  startCableTest = 2,
  register9Bit8 = 3,
  reset = 5,
  // Accepts 1 to 31 and applies to the next open, so it is set beforehand; address 0 cannot be
  // scanned.
  firstScanAddress = 6,
  loopback = 7,
  ledMode = 8,
  // Limits what is offered; it does not restart negotiation, which takes linkMode with bit 0 set.
  advertisement = 9,
  linkMode = 10,
  mdix = 11,
  powerDown = 12,
};

// Keys of PhyLink::getDiagnostic, which fails for all of them until a device has been found.
enum diagnostic : int {
  linkUp = 0,
  // In Mb/s (10, 100 or 1000), not the speed code that setSpeedDuplex takes.
  speed = 1,
  // 1 for full and 0 for half, which differs from the duplex codes, where half is 2.
  duplex = 2,
  bistErrors = 3,
  // In metres and possibly negative; the sign is a flag, not a direction. Reading it waits for a
  // running cable test.
  cableFaultDistance = 4,
  phyAddress = 5,
  autonegStatus = 6,
};

}  // namespace phy::keys

// Speed codes 1 = 1000, 2 = 100, 4 = 10 Mb/s; duplex codes 1 = full, 2 = half. Speed masks: bit 0
// 1000, bit 1 100, bit 2 10 Mb/s; duplex masks: bit 0 full, bit 1 half.
class IPhyDevice {
 public:
  virtual ~IPhyDevice() = default;
  virtual bool init() = 0;
  virtual bool reset() = 0;
  virtual bool setSpeedDuplex(int speed, int duplex) = 0;
  virtual bool isLinkUp(bool* up) = 0;
  virtual bool getSpeed(int* mbps) = 0;
  virtual bool getDuplex(int* full) = 0;
  virtual bool startBist() = 0;
  virtual bool getBistErrors(int* errors) = 0;
  virtual bool startCableTest() = 0;
  // False means either still running or a failed read; succeeded is set just when the result is
  // true.
  virtual bool isCableTestDone(bool* succeeded) = 0;
  virtual bool setLoopback(bool on) = 0;
  virtual bool getCableFaultDistance(int* distance) = 0;
  virtual bool setRegister9Bit8(bool on) = 0;
  virtual bool setLedMode(int value) = 0;
  virtual bool setAdvertisement(int speeds, int duplexes) = 0;
  virtual bool setMdix(int mode) = 0;
  virtual bool restartAutoneg() = 0;
  virtual bool setPowerDown(bool on) = 0;
  virtual bool getAutonegStatus(int* status) = 0;
};

// Register access shared by both devices.
class PhyDeviceBase : public IPhyDevice {
 public:
  // Basic status bit 2 on both.
  bool isLinkUp(bool* up) override;

 protected:
  // Stores the access and address without touching the bus, so building a device cannot fail on a
  // register.
  PhyDeviceBase(std::shared_ptr<IPhyAccess> access, uint32_t address)
      : access_(std::move(access)), address_(address) {}
  bool read(uint32_t reg, uint16_t& value) { return access_->phyRead(address_, reg, &value); }
  bool write(uint32_t reg, uint16_t value) { return access_->phyWrite(address_, reg, value); }
  // Read, keep the bits outside mask, or in set, write back (also when unchanged).
  bool modify(uint32_t reg, uint16_t clear, uint16_t set);
  // Polls reg until (value & mask) == want, sleeping 100 ms before each of 50 polls.
  bool waitFor(uint32_t reg, uint16_t mask, uint16_t want);
  // *out := 1 when (reg & mask) != 0, else 0.
  bool readFlag(uint32_t reg, uint16_t mask, int* out);
  // Fills abilities_ from the value of register 1; called by each device's init.
  bool readAbilities(uint16_t status);
  // Register 4 from the wanted speeds and duplexes, within the abilities; written only on change.
  bool advertise(int speeds, int duplexes, bool& written);

  // Shared, so the register access stays alive as long as a device uses it.
  std::shared_ptr<IPhyAccess> access_;
  uint32_t address_;
  // In the bit layout of register 4. It is 0 until init has run, and advertise then offers no
  // speed at all.
  uint16_t abilities_ = 0;
};

// Supports the whole interface except 1000 Mb/s, which setSpeedDuplex refuses.
class TIPhyDevice : public PhyDeviceBase {
 public:
  TIPhyDevice(std::shared_ptr<IPhyAccess> access, uint32_t address) : PhyDeviceBase(std::move(access), address) {}
  bool init() override;
  bool reset() override;
  bool setSpeedDuplex(int speed, int duplex) override;
  bool getSpeed(int* mbps) override;
  bool getDuplex(int* full) override;
  bool startBist() override;
  bool getBistErrors(int* errors) override;
  bool startCableTest() override;
  bool isCableTestDone(bool* succeeded) override;
  bool setLoopback(bool on) override;
  bool getCableFaultDistance(int* distance) override;
  bool setRegister9Bit8(bool on) override;
  bool setLedMode(int value) override;
  bool setAdvertisement(int speeds, int duplexes) override;
  bool setMdix(int mode) override;
  bool restartAutoneg() override;
  bool setPowerDown(bool on) override;
  bool getAutonegStatus(int* status) override;

 private:
  // The extended registers lie behind registers 13 and 14. One access takes four bus operations,
  // so two threads using the same PHY must not interleave them.
  bool readExtended(uint16_t address, uint16_t& value);
  bool writeExtended(uint16_t address, uint16_t value);
  bool modifyExtended(uint16_t address, uint16_t clear, uint16_t set);
  // The wanted power-down state, 0 or 1. It is kept apart from the register because several
  // methods rebuild register 0 and must put the bit back.
  uint16_t powerDown_ = 0;
};

// Has no self-test, cable test, loopback, LED or power-down support; those calls return false
// without any bus access.
class MicPhyDevice : public PhyDeviceBase {
 public:
  MicPhyDevice(std::shared_ptr<IPhyAccess> access, uint32_t address) : PhyDeviceBase(std::move(access), address) {}
  bool init() override;
  bool reset() override;
  bool setSpeedDuplex(int speed, int duplex) override;
  bool getSpeed(int* mbps) override;
  bool getDuplex(int* full) override;
  bool startBist() override { return false; }
  bool getBistErrors(int*) override { return false; }
  bool startCableTest() override { return false; }
  bool isCableTestDone(bool*) override { return false; }
  bool setLoopback(bool) override { return false; }
  bool getCableFaultDistance(int*) override { return false; }
  bool setRegister9Bit8(bool) override { return false; }
  bool setLedMode(int) override { return false; }
  bool setAdvertisement(int speeds, int duplexes) override;
  // Reports success for any mode and writes nothing, so callers can set the crossover without
  // knowing which PHY is fitted.
  bool setMdix(int) override { return true; }
  bool restartAutoneg() override;
  bool setPowerDown(bool) override { return false; }
  bool getAutonegStatus(int*) override { return false; }
};

using PhyDeviceFactoryFn =
    std::function<std::unique_ptr<IPhyDevice>(std::shared_ptr<IPhyAccess>, uint32_t, uint16_t, uint16_t)>;

// create returns null when the identifiers are not its own, which lets PhyLink::open try the
// factories one after another.
struct TIPhyDeviceFactory {
  static std::unique_ptr<IPhyDevice> create(std::shared_ptr<IPhyAccess> access, uint32_t address, uint16_t id1,
                                            uint16_t id2);
};

struct MicPhyDeviceFactory {
  static std::unique_ptr<IPhyDevice> create(std::shared_ptr<IPhyAccess> access, uint32_t address, uint16_t id1,
                                            uint16_t id2);
};

// TI first, then Micrel.
const std::vector<PhyDeviceFactoryFn>& phyDeviceFactories();

// Empty; PhyLink owns one, but no state is kept in it.
class PhyStorage {
 public:
  ~PhyStorage() = default;
};

// Offers the PHY through the same keyed interface as the Ethernet link. The order of use is an
// optional firstScanAddress, open, init, then the other keys.
class PhyLink : public ICalExtendedLink<phy::keys::event, phy::keys::parameter, phy::keys::diagnostic> {
 public:
  explicit PhyLink(std::shared_ptr<IPhyAccess> access);
  ~PhyLink() override = default;

  bool open() override;
  // Returns false and releases nothing; the device lasts until the next successful open or the
  // destructor.
  bool close() override { return false; }
  int reserved0() override { return 0; }
  int reserved1() override { return 0; }
  int reserved2() override { return 0; }
  int reserved3() override { return 0; }
  int reserved4() override { return 0; }
  int reserved5() override { return 0; }
  bool setParameter(phy::keys::parameter key, int value) override;
  bool getParameter(phy::keys::parameter, int*) override { return false; }
  bool getDiagnostic(phy::keys::diagnostic key, int* value) override;

 private:
  std::unique_ptr<PhyStorage> storage_;
  // Null until open succeeds, which is what setParameter and getDiagnostic test. A later failed
  // open leaves the earlier device in place.
  std::unique_ptr<IPhyDevice> device_;
  std::shared_ptr<IPhyAccess> access_;
  uint32_t firstAddress_ = 1;
  // Where the device was found. The initial 0 is not reported, since getDiagnostic needs a device
  // first.
  uint32_t address_ = 0;
};

}  // namespace cal
