/*
 * Runs master transfers without a timer: outside reset, each register access first calls
 * advance(), which handles the wire events that have fallen due by board time. step() does one
 * event, either the address byte, a data byte or the end of the data, and moves nextNs_ on by a
 * byte time. Register writes start or resume a transfer by setting phase_ and nextNs_, and
 * finish() brings it back to Idle with the interrupt bits that tell why.
 */
#include "sim/models/i2c/i2c_controller.h"

#include "sim/clock.h"
#include "sim/models/slcr/slcr.h"

namespace sim::i2c {

using namespace bits;

namespace {
// A status poll takes a little board time, so busy-waits on the controller terminate.
constexpr uint64_t kPollNs = 250;
}  // namespace

Controller::Controller(uint32_t base, Bus* bus) : MappedDevice(base, kSize), bus_(bus) {}

Controller::~Controller() { detach(); }

void Controller::reset() {
  // The input clock, the direction and the count of bytes on the wire are not touched here.
  control_ = address_ = isr_ = transferSize_ = slaveMonPause_ = 0;
  mask_ = IxrAll;
  timeOut_ = 0x1F;
  fifo_.clear();
  phase_ = Phase::Idle;
  target_ = nullptr;
}

uint32_t Controller::sclHz() const {
  const uint32_t divA = (control_ & CrDivAMask) >> CrDivAShift;
  const uint32_t divB = (control_ & CrDivBMask) >> CrDivBShift;
  // With divisor_a 0 and divisor_b 49 the default input clock gives 108333336 / (22 x 1 x 50) =
  // 98484 Hz.
  return inputHz_ / (22 * (divA + 1) * (divB + 1));
}

uint64_t Controller::byteNs() const {
  // A rate of 0 becomes 1 to keep the division valid. Nine periods are eight bits and the
  // acknowledge.
  const uint64_t hz = sclHz() ? sclHz() : 1;
  return 9 * 1000000000ull / hz;
}

void Controller::finish(uint32_t interrupts) {
  isr_ |= interrupts;
  // In the Address phase the target may be a slave that has just refused, so it gets no stop().
  if (target_ && phase_ != Phase::Address) target_->stop();
  phase_ = Phase::Idle;
  target_ = nullptr;
}

bool Controller::heldInReset() {
  constexpr uint32_t kI2cRstCtrl = 0x224;
  const auto* slcr = sim::slcr::attached();
  const bool held = slcr && (slcr->value(kI2cRstCtrl) >> (base() == kBase0 ? 0 : 1) & 1);
  // The reset repeats at each access while the bit is set, so nothing written meanwhile can stick.
  if (held) reset();
  return held;
}

void Controller::endOfData() {
  // With HOLD the master keeps SCL low and waits for more; otherwise it sends the STOP.
  if (control_ & CrHold) {
    // advance() does not run the Held phase, so the transfer rests until a register write
    // continues or ends it.
    phase_ = Phase::Held;
    isr_ |= IxrComp;
  } else {
    finish(IxrComp);
  }
}

void Controller::advance() {
  // One access may work off several bytes if enough board time has passed since the last one.
  while ((phase_ == Phase::Address || phase_ == Phase::Data) && sim::now_ns() >= nextNs_) {
    // A stretched clock waits for the processor to read the FIFO: with board time on the wall
    // clock, trying again within this access would never end.
    if (!step()) break;
  }
}

bool Controller::step() {
  // A controller without a bus ends its transfers here with a time-out.
  if (!bus_ || !bus_->scl()) {
    finish(IxrTo);
    return true;
  }
  if (phase_ == Phase::Address) {
    // START needs a free bus: a held SDA or another master makes this master lose.
    if (!bus_->sda() || bus_->foreignMaster()) {
      finish(IxrArbLost);
      return true;
    }
    const uint8_t addr7 = uint8_t(address_ & 0x7F);
    ++bytesOnWire_;
    // Slaves are told before the lookup, so they see the SDA pulse even if nobody has the address.
    // Address 0x50 for reading goes out as 0xA1.
    bus_->notifyAddressByte(uint8_t(addr7 << 1 | (reading_ ? 1 : 0)), sclHz());
    target_ = bus_->slave(addr7);
    if (!target_ || !target_->start(reading_)) {
      finish(IxrNack);
      return true;
    }
    phase_ = Phase::Data;
    // Adding to the old due time, not to the present time, keeps bytes evenly spaced however late
    // the poll comes.
    nextNs_ += byteNs();
    return true;
  }
  if (!reading_) {
    // A write ends when the FIFO runs dry; transferSize_ counts for reads only.
    if (fifo_.empty()) {
      endOfData();
      return true;
    }
    const uint8_t b = fifo_.front();
    fifo_.pop_front();
    ++bytesOnWire_;
    if (!target_->write(b)) {
      finish(IxrNack);
      return true;
    }
    nextNs_ += byteNs();
    return true;
  }
  if (transferSize_ == 0) {
    endOfData();
    return true;
  }
  if (fifo_.size() >= kFifoDepth) {
    // The master stretches SCL until the FIFO has room.
    nextNs_ = sim::now_ns() + 1;
    return false;
  }
  fifo_.push_back(target_->read());
  ++bytesOnWire_;
  --transferSize_;
  // Signals at 14 bytes, two before the FIFO is full, and only while more are to come; the end is
  // reported by IxrComp.
  if (fifo_.size() >= kFifoDepth - 2 && transferSize_ > 0) isr_ |= IxrData;
  nextNs_ += byteNs();
  return true;
}

uint32_t Controller::read(uint32_t offset, unsigned /*width*/) {
  if (heldInReset()) return offset == reg::TimeOut ? timeOut_ : offset == reg::IntrMask ? mask_ : 0;
  advance();
  switch (offset) {
    case reg::Control:
      return control_;
    case reg::Status: {
      // The second advance() lets this poll see events that fall due during its own 250 ns.
      sim::elapse(kPollNs);
      advance();
      uint32_t sr = 0;
      // A stuck line or a foreign master also shows as bus active, even when this controller is
      // idle.
      if (phase_ != Phase::Idle || (bus_ && !bus_->idle())) sr |= SrBa;
      if (reading_ && !fifo_.empty()) sr |= SrRxDv;
      if (!reading_ && !fifo_.empty()) sr |= SrTxDv;
      return sr;
    }
    case reg::Address:
      return address_;
    case reg::Data: {
      if (!reading_ || fifo_.empty()) {
        isr_ |= IxrRxUnf;
        return 0;
      }
      const uint8_t b = fifo_.front();
      fifo_.pop_front();
      return b;
    }
    case reg::IntrStatus:
      sim::elapse(kPollNs);
      advance();
      return isr_;
    case reg::TransferSize:
      return reading_ ? transferSize_ : uint32_t(fifo_.size());
    case reg::SlaveMonPause:
      return slaveMonPause_;
    case reg::TimeOut:
      return timeOut_;
    case reg::IntrMask:
      return mask_;
    default:
      return 0;
  }
}

void Controller::write(uint32_t offset, uint32_t value, unsigned /*width*/) {
  if (heldInReset()) return;
  advance();
  switch (offset) {
    case reg::Control: {
      const bool wasHold = control_ & CrHold;
      // 0xFFBF drops the FIFO clear bit, so it acts once from value and reads back as 0.
      control_ = value & 0xFFBF;
      if (value & CrClrFifo) {
        fifo_.clear();
        transferSize_ = 0;
      }
      // During a transfer the direction stays as it was; on a held bus the next address write
      // takes it over.
      if (phase_ == Phase::Idle) reading_ = control_ & CrRw;
      // Releasing HOLD on a held bus sends the STOP.
      if (wasHold && !(control_ & CrHold) && phase_ == Phase::Held) finish(0);
      break;
    }
    case reg::Address:
      address_ = value & 0x3FF;
      // Starting from Held gives a repeated START, with no stop() to the slave in between.
      if ((control_ & CrMs) && !(control_ & CrSlvMon) && (phase_ == Phase::Idle || phase_ == Phase::Held)) {
        reading_ = control_ & CrRw;
        phase_ = Phase::Address;
        nextNs_ = sim::now_ns() + byteNs();
      }
      break;
    case reg::Data:
      if (reading_) break;
      if (fifo_.size() >= kFifoDepth) {
        isr_ |= IxrTxOvf;
        break;
      }
      fifo_.push_back(uint8_t(value));
      // New data resumes a held write. The due time restarts at now, so the time spent waiting is
      // not made up in a burst.
      if (phase_ == Phase::Held) {
        phase_ = Phase::Data;
        nextNs_ = sim::now_ns();
      }
      break;
    case reg::IntrStatus:
      isr_ &= ~value;
      break;
    case reg::TransferSize:
      transferSize_ = value & 0xFF;
      // A held read resumes the same way once it has a new byte count.
      if (phase_ == Phase::Held && reading_ && transferSize_ > 0) {
        phase_ = Phase::Data;
        nextNs_ = sim::now_ns();
      }
      break;
    case reg::SlaveMonPause:
      slaveMonPause_ = value & 0xF;
      break;
    case reg::TimeOut:
      timeOut_ = value & 0xFF;
      break;
    case reg::IntrEnable:
      // A set mask bit means disabled, so enabling clears it.
      mask_ &= ~(value & IxrAll);
      break;
    case reg::IntrDisable:
      mask_ |= value & IxrAll;
      break;
    default:
      break;
  }
}

Controller& controller0() {
  static Controller c(kBase0, &Bus::bus0());
  return c;
}

Controller& controller1() {
  static Controller c(kBase1, nullptr);
  return c;
}

}  // namespace sim::i2c
