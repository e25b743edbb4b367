/*
 * Drives two kinds of PHY through their MDIO registers and supplies the factories that recognise
 * them. Both devices build on the same base helpers for read-modify-write, polling and
 * advertisement, and pass a failed register access up as false. init has to run before
 * setAdvertisement, because it collects the abilities that limit what is advertised. The TI device
 * also remembers the wanted power-down state and merges it in wherever it rebuilds the control
 * register. Several calls sleep while they poll, so the calling thread can be held for seconds.
 */
#include <cmath>

#include "cal/eth/PhyLink.h"
#include "cal/kernel/CalKernel.h"

namespace cal {

namespace {

// 50 polls of 100 ms give a limit of about 5 seconds.
constexpr unsigned kWaitPolls = 50;
constexpr uint32_t kWaitSleepMs = 100;
// Bits 5 to 8 of register 4: 10 half, 10 full, 100 half and 100 full.
constexpr uint16_t kAdvertiseMask = 0x01E0;
// Both pause bits, 10 and 11, which advertise sets whatever speeds are asked for.
constexpr uint16_t kPause = 0x0C00;


}  // namespace

// ---- shared register work ----

bool PhyDeviceBase::modify(uint32_t reg, uint16_t clear, uint16_t set) {
  uint16_t v;
  return read(reg, v) && write(reg, static_cast<uint16_t>((v & ~clear) | set));
}

// The sleep comes first, so even a bit that has already settled costs 100 ms. A failed read ends
// the wait at once and looks the same to the caller as a timeout.
bool PhyDeviceBase::waitFor(uint32_t reg, uint16_t mask, uint16_t want) {
  for (unsigned i = 0; i < kWaitPolls; ++i) {
    threadSleep(kWaitSleepMs);
    uint16_t v;
    if (!read(reg, v)) return false;
    if ((v & mask) == want) return true;
  }
  return false;
}

bool PhyDeviceBase::readFlag(uint32_t reg, uint16_t mask, int* out) {
  uint16_t v;
  if (!out || !read(reg, v)) return false;
  *out = (v & mask) ? 1 : 0;
  return true;
}

bool PhyDeviceBase::isLinkUp(bool* up) {
  int flag = 0;
  // IEEE 802.3 makes this bit latch low: the first read after a drop reports down even if the link
  // is back, and the next read gives the present state.
  if (!up || !readFlag(1, 0x0004, &flag)) return false;
  *up = flag != 0;
  return true;
}

// Moves status bits 14 to 11 down by six places into the layout of register 4, so that advertise
// can mask with them directly: 0x7809 gives 0x1E0. Without bit 3, the auto-negotiation ability,
// nothing may be advertised and the result is false.
bool PhyDeviceBase::readAbilities(uint16_t status) {
  if (!(status & 0x0008)) {
    abilities_ = 0;
    return false;
  }
  if (status & 0x4000) abilities_ |= 0x100;
  if (status & 0x2000) abilities_ |= 0x080;
  if (status & 0x1000) abilities_ |= 0x040;
  if (status & 0x0800) abilities_ |= 0x020;
  return true;
}

bool PhyDeviceBase::advertise(int speeds, int duplexes, bool& written) {
  written = false;
  // Only the 100 and 10 Mb/s bits reach register 4; 1000 Mb/s (bit 0) is the gigabit register's.
  uint16_t speedBits = 0;
  if (speeds & 2) speedBits |= 0x180;
  if (speeds & 4) speedBits |= 0x060;
  uint16_t duplexBits = 0;
  if (duplexes & 1) duplexBits |= 0x140;
  if (duplexes & 2) duplexBits |= 0x0A0;
  uint16_t old;
  if (!read(4, old)) return false;
  // A mode survives when its speed, its duplex and the PHY's ability all agree; the low five
  // selector bits are kept. For 100 Mb/s full, 0x180 & 0x1E0 & 0x140 leaves 0x100, and with an old
  // value of 0x01E1 the result is 0x0D01. The partner sees a change after the next negotiation,
  // which the caller has to restart.
  const auto value = static_cast<uint16_t>((speedBits & abilities_ & duplexBits & kAdvertiseMask) | (old & 0x1F) | kPause);
  if (value == old) return true;
  written = true;
  return write(4, value);
}

// ---- TI 10/100 ----

bool TIPhyDevice::readExtended(uint16_t address, uint16_t& value) {
  // Registers 13 and 14 are a window: 0x001F selects the address phase, register 14 takes the
  // address, and 0x401F switches register 14 to data. The order matters, and a failure part way
  // stops the sequence.
  return write(13, 0x001F) && write(14, address) && write(13, 0x401F) && read(14, value);
}

bool TIPhyDevice::writeExtended(uint16_t address, uint16_t value) {
  return write(13, 0x001F) && write(14, address) && write(13, 0x401F) && write(14, value);
}

bool TIPhyDevice::modifyExtended(uint16_t address, uint16_t clear, uint16_t set) {
  uint16_t v;
  return readExtended(address, v) && writeExtended(address, static_cast<uint16_t>((v & ~clear) | set));
}

bool TIPhyDevice::init() {
  uint16_t status;
  if (!read(1, status)) return false;
  // The result is ignored on purpose of the flow here: without auto-negotiation abilities_ is 0
  // and init still goes on, whereas MicPhyDevice::init fails.
  readAbilities(status);
  uint16_t r23;
  if (!read(23, r23)) return false;
  if (r23 & 0x0200) return write(23, static_cast<uint16_t>(r23 | 0x1000));
  return true;
}

bool TIPhyDevice::reset() {
  // Register 31 is reset first and register 0 second, each bit clearing itself when done. With
  // both waits the call takes at least 200 ms and up to about 10 seconds.
  if (!modify(31, 0, 0x8000) || !waitFor(31, 0x8000, 0)) return false;
  uint16_t v;
  if (!read(0, v)) return false;
  // The power-down bit is written from powerDown_ together with the reset bit, so the wanted state
  // goes in with the reset.
  v = powerDown_ ? static_cast<uint16_t>(v | 0x8800) : static_cast<uint16_t>((v & ~0x0800) | 0x8000);
  if (!write(0, v) || !waitFor(0, 0x8000, 0)) return false;
  threadSleep(1);
  return true;
}

bool TIPhyDevice::setSpeedDuplex(int speed, int duplex) {
  if (speed == 1) return false;  // a 10/100 PHY
  uint16_t v;
  if (!read(0, v)) return false;
  // Keeps loopback and isolate and drops the rest, including auto-negotiation, so the mode is
  // forced. 100 full gives 0x2100; 10 half adds no bit at all. Power-down is dropped too and
  // therefore added again below.
  v &= 0x4400;
  if (speed == 2) v |= 0x2000;
  if (duplex == 1) v |= 0x0100;
  if (powerDown_) v |= 0x0800;
  return write(0, v);
}

bool TIPhyDevice::getSpeed(int* mbps) {
  uint16_t v;
  if (!mbps || !read(16, v)) return false;
  *mbps = (v & 0x0002) ? 10 : 100;
  return true;
}

bool TIPhyDevice::getDuplex(int* full) { return readFlag(16, 0x0004, full); }

// 0x6100 is loopback, 100 Mb/s and full duplex, and it replaces the whole control register,
// including auto-negotiation and power-down.
bool TIPhyDevice::startBist() { return write(0, 0x6100) && modify(22, 0, 0x7000); }

bool TIPhyDevice::getBistErrors(int* errors) {
  uint16_t v;
  // Bit 15 is set before the read; the count is the upper byte, so it ranges from 0 to 255.
  if (!errors || !modify(27, 0, 0x8000) || !read(27, v)) return false;
  *errors = v >> 8;
  return true;
}

// All three accesses are tried even after one fails, and the result is true when each succeeded.
// Completion is polled separately with isCableTestDone.
bool TIPhyDevice::startCableTest() {
  uint16_t v = 0;
  const bool readOk = readExtended(0x171, v);
  const bool writeOk = writeExtended(0x171, static_cast<uint16_t>((v & ~0x000F) | 0x000D));
  const bool startOk = write(30, 0x8000);
  return readOk && writeOk && startOk;
}

bool TIPhyDevice::isCableTestDone(bool* succeeded) {
  uint16_t v;
  if (!succeeded || !read(30, v) || !(v & 0x0002)) return false;
  *succeeded = (v & 0x0001) == 0;
  return true;
}

bool TIPhyDevice::setLoopback(bool on) {
  uint16_t v;
  if (!read(0, v)) return false;
  v = static_cast<uint16_t>((v & ~0x4800) | (on ? 0x4000 : 0) | (powerDown_ ? 0x0800 : 0));
  uint16_t status;
  if (!write(0, v) || !read(16, status)) return false;
  // Succeeds when the status register agrees with the request, not merely when the write went
  // through.
  return ((status & 0x0008) != 0) == on;
}

bool TIPhyDevice::getCableFaultDistance(int* distance) {
  bool done = false, succeeded = false;
  // Waits for up to 100 polls with 1 ms between them; startCableTest must have been called before.
  for (unsigned i = 0; i < 100 && !done; ++i) {
    done = isCableTestDone(&succeeded);
    if (!done) threadSleep(1);
  }
  if (!done || !succeeded) return false;
  uint16_t polarity;
  if (!readExtended(0x18A, polarity)) return false;
  // Bits 11 to 15 become mask bits 0 to 4 and bits 6 to 10 become bits 5 to 9, one per peak.
  // 0x0840 gives mask 0x21: peak 0, the low byte of 0x180, and peak 5, the high byte of 0x182.
  const unsigned mask = ((polarity >> 11) & 0x1F) | (((polarity >> 6) & 0x1F) << 5);
  bool allRead = true;
  int location = -1;
  for (unsigned r = 0; r < 5; ++r) {
    uint16_t peaks;
    if (!readExtended(static_cast<uint16_t>(0x180 + r), peaks)) {
      allRead = false;
      break;
    }
    for (unsigned b = 0; b < 2; ++b) {
      const int peak = (peaks >> (8 * b)) & 0xFF;
      const bool counted = mask == 0 || (mask & (1u << (2 * r + b)));
      // Keeps the smallest location of at least 14. When the mask is not zero, peaks without a
      // mask bit are passed over.
      if (counted && peak >= 14 && (location < 0 || peak < location)) location = peak;
    }
  }
  if (location >= 0 && distance) {
    // Location 100 gives x = 78.21 and, after the 1 % pull towards 70, 78 metres. The sign carries
    // the mask: negative when a bit was set. Without a usable peak the output stays untouched
    // though the call can return true.
    const float x = static_cast<float>(location) * 0.8621f - 8.0f;
    const auto metres = static_cast<int>(std::lround(x + (70.0f - x) * 0.01f));
    *distance = mask != 0 ? -metres : metres;
  }
  return allRead;
}

bool TIPhyDevice::setRegister9Bit8(bool on) { return modify(9, 0x0100, on ? 0x0100 : 0); }

// Bits 0 to 2 choose the LEDs and the lowest set bit of 3 to 6 chooses the mode: 0x0D means LEDs 1
// and 4 in mode 3. Each "&& result" stands last so that a failure on one LED does not skip the
// next.
bool TIPhyDevice::setLedMode(int value) {
  const int leds = value & 7;
  if (leds == 0) return false;
  int mode = 0;
  for (int bit = 3; bit <= 6 && mode == 0; ++bit) {
    if (value & (1 << bit)) mode = bit;
  }
  if (mode == 0) return false;
  bool result = true;
  if (mode == 3 || mode == 4) {
    if (leds & 1) result = modify(25, 0x0020, mode == 3 ? 0x0020 : 0) && modify(24, 0x0010, 0) && result;
    if (leds & 2) {
      result = modifyExtended(0x460, 0x0F00, mode == 4 ? 0x0800 : 0) && modifyExtended(0x462, 0x0007, 1) && result;
    }
    if (leds & 4) {
      // The cast complement is 0x007B, so bit 2 and bits 7 to 15 of the register are kept.
      result = modify(37, static_cast<uint16_t>(~0xFF84), mode == 4 ? 0x0040 : 0) &&
               modifyExtended(0x463, 0x0007, 1) && result;
    }
  } else {
    const uint16_t ledValue = mode == 5 ? 7 : 6;
    if (leds & 1) result = (mode == 5 ? modify(24, 0, 0x0012) : modify(24, 0x0002, 0x0010)) && result;
    if (leds & 2) result = modifyExtended(0x462, 0x0007, ledValue) && result;
    if (leds & 4) result = modifyExtended(0x463, 0x0007, ledValue) && result;
  }
  return result;
}

bool TIPhyDevice::setAdvertisement(int speeds, int duplexes) {
  bool written;
  return advertise(speeds, duplexes, written);
}

bool TIPhyDevice::setMdix(int mode) {
  (void)modify(9, 0, 0x0020);  // a failure is counted by the access; crossover still gets set
  uint16_t old;
  if (!read(25, old)) return false;
  // Mode 0 sets bit 15, mode 1 sets bit 14, and any other mode leaves both clear.
  uint16_t v = old & ~0xC000;
  if (mode == 0) v |= 0x8000;
  else if (mode == 1) v |= 0x4000;
  return v == old || write(25, v);
}

bool TIPhyDevice::restartAutoneg() {
  uint16_t v;
  if (!read(0, v)) return false;
  // Enables and restarts negotiation and clears isolate, with power-down following powerDown_.
  // Returns without waiting for the outcome, unlike the Micrel device.
  v = powerDown_ ? static_cast<uint16_t>((v & ~0x0400) | 0x1A00) : static_cast<uint16_t>((v & ~0x0C00) | 0x1200);
  return write(0, v);
}

bool TIPhyDevice::setPowerDown(bool on) {
  // Stored before the access, so later control register writes carry the wanted state even if this
  // one fails.
  powerDown_ = on ? 1 : 0;
  return modify(0, 0x0800, on ? 0x0800 : 0);
}

// Codes: 0 negotiation off, 1 still running, 2 done with a partner that negotiates, 3 a partner
// that does not and shows just 100 half or 10 half, 4 anything else.
bool TIPhyDevice::getAutonegStatus(int* status) {
  uint16_t v;
  if (!status || !read(0, v)) return false;
  if (!(v & 0x1000)) {
    *status = 0;
    return true;
  }
  if (!read(16, v)) return false;
  if (!(v & 0x0010)) {
    *status = 1;
    return true;
  }
  if (!read(6, v)) return false;
  if (v & 0x0001) {
    *status = 2;
    return true;
  }
  if (!read(5, v)) return false;
  *status = (v == 0x0081 || v == 0x0021) ? 3 : 4;
  return true;
}

// ---- Micrel gigabit ----

bool MicPhyDevice::init() {
  uint16_t status;
  return read(1, status) && readAbilities(status);
}

bool MicPhyDevice::reset() {
  if (!modify(0, 0, 0x8000) || !waitFor(0, 0x8000, 0)) return false;
  threadSleep(1);
  return true;
}

bool MicPhyDevice::setSpeedDuplex(int speed, int duplex) {
  uint16_t v;
  if (!read(0, v)) return false;
  // Power-down is kept from the register itself here, along with loopback and isolate, as this
  // device stores no wanted state.
  v &= 0x4C00;
  if (speed == 1) v |= 0x0040;
  if (speed == 2) v |= 0x2000;
  if (duplex == 1) v |= 0x0100;
  return write(0, v);
}

bool MicPhyDevice::getSpeed(int* mbps) {
  uint16_t v;
  if (!mbps || !read(31, v)) return false;
  if (v & 0x0040) *mbps = 1000;
  else if (v & 0x0020) *mbps = 100;
  else if (v & 0x0010) *mbps = 10;
  else return false;
  return true;
}

bool MicPhyDevice::getDuplex(int* full) { return readFlag(31, 0x0008, full); }

bool MicPhyDevice::setAdvertisement(int speeds, int duplexes) {
  uint16_t gigabit = 0;
  // Register 9 is compared and written whole, so leaving out 1000 Mb/s clears it. Speeds 3 with
  // duplexes 1 puts 0x200 here and leaves 100 full to register 4.
  if (speeds & 1) gigabit = static_cast<uint16_t>(((duplexes & 1) ? 0x200 : 0) | ((duplexes & 2) ? 0x100 : 0));
  uint16_t old;
  if (!read(9, old)) return false;
  if (old != gigabit && !write(9, gigabit)) return false;
  bool written;
  return advertise(speeds, duplexes, written);
}

bool MicPhyDevice::restartAutoneg() {
  if (!modify(0, 0x0400, 0x1200)) return false;
  // Without a partner negotiation never completes; that is no fault of the PHY's set-up.
  for (unsigned i = 0; i < kWaitPolls; ++i) {
    // waitFor would not fit: its false covers both a timeout and a failed read, and here just the
    // read may fail the call.
    threadSleep(kWaitSleepMs);
    uint16_t v;
    if (!read(1, v)) return false;
    if (v & 0x0020) break;
  }
  return true;
}

// ---- factories ----

std::unique_ptr<IPhyDevice> TIPhyDeviceFactory::create(std::shared_ptr<IPhyAccess> access, uint32_t address,
                                                       uint16_t id1, uint16_t id2) {
  static const uint16_t kIds[] = {0xA240};
  // Both identifiers must match in full. The low four bits of the second are the revision, so
  // another revision of the same part is not accepted without its own entry.
  if (id1 != 0x2000) return nullptr;
  for (uint16_t id : kIds) {
    if (id == id2) return std::make_unique<TIPhyDevice>(std::move(access), address);
  }
  return nullptr;
}

std::unique_ptr<IPhyDevice> MicPhyDeviceFactory::create(std::shared_ptr<IPhyAccess> access, uint32_t address,
                                                        uint16_t id1, uint16_t id2) {
  static const uint16_t kIds[] = {0x1622};
  if (id1 != 0x0022) return nullptr;
  for (uint16_t id : kIds) {
    if (id == id2) return std::make_unique<MicPhyDevice>(std::move(access), address);
  }
  return nullptr;
}

const std::vector<PhyDeviceFactoryFn>& phyDeviceFactories() {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const std::vector<PhyDeviceFactoryFn> factories = {TIPhyDeviceFactory::create, MicPhyDeviceFactory::create};
  return factories;
}

}  // namespace cal
