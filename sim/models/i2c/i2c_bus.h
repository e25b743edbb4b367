// The card's I2C bus 0 at line level: SCL and SDA as wired-AND lines, pulled high, driven by the
// controller or, through the programmable logic, by GPIO pins; slaves by 7-bit address; faults of
// stuck lines and a foreign master.
#pragma once

#include <cstdint>
#include <map>

namespace sim::i2c {

// A slave device. The controller calls it once per byte on the wire.
class Slave {
 public:
  virtual ~Slave() = default;
  // START (or repeated START) with this slave's address; true acknowledges.
  virtual bool start(bool read) = 0;
  // A byte from the master; true acknowledges.
  virtual bool write(uint8_t byte) = 0;
  // A byte to the master.
  virtual uint8_t read() = 0;
  virtual void stop() = 0;
  // Every address byte on the bus reaches every slave: SDA was held low without a break for ns
  // (from the START through the leading zero bits of the byte) at the given SCL rate.
  virtual void sdaLowPulse(uint64_t /*ns*/, uint32_t /*sclHz*/) {}
};

class Bus {
 public:
  static Bus& bus0();

  void connect(uint8_t address, Slave& slave) { slaves_[address] = &slave; }
  void disconnect(uint8_t address) { slaves_.erase(address); }
  Slave* slave(uint8_t address) const;
  void notifyAddressByte(uint8_t byte, uint32_t sclHz);

  // Who drives the lines: the controller (normal) or GPIO through the logic (recovery).
  void setGpioOwnsLines(bool on);
  bool gpioOwnsLines() const { return gpioOwns_; }
  void gpioDrive(bool scl, bool sda);

  bool scl() const;
  bool sda() const;
  // Both lines high and no foreign master.
  bool idle() const { return scl() && sda() && !foreignMaster_; }

  // Faults.
  // A slave holds SDA low until it has seen `pulses` rising edges of SCL.
  void holdSdaLow(unsigned pulses) { sdaHeldPulses_ = pulses; }
  unsigned sdaHeldPulsesLeft() const { return sdaHeldPulses_; }
  void setSclStuckLow(bool on) { sclStuckLow_ = on; }
  // Another master uses the bus: it stays active.
  void setForeignMaster(bool on) { foreignMaster_ = on; }
  bool foreignMaster() const { return foreignMaster_; }

  // Rising SCL edges seen, for tests.
  uint64_t sclPulses() const { return sclPulses_; }

  void reset();

 private:
  void sclMaybeRose(bool before);

  std::map<uint8_t, Slave*> slaves_;
  bool gpioOwns_ = false;
  bool gpioScl_ = true;
  bool gpioSda_ = true;
  unsigned sdaHeldPulses_ = 0;
  bool sclStuckLow_ = false;
  bool foreignMaster_ = false;
  uint64_t sclPulses_ = 0;
};

}  // namespace sim::i2c
