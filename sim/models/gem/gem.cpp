#include "sim/models/gem/gem.h"

#include "sim/clock.h"
#include "sim/memory.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace sim {

namespace {

// Register offsets
constexpr uint32_t kNetCtrl = 0x000, kNetCfg = 0x004, kNetStatus = 0x008, kDmaCfg = 0x010, kTxStatus = 0x014,
                   kRxQbar = 0x018, kTxQbar = 0x01C, kRxStatus = 0x020, kIntrStatus = 0x024, kIntrEn = 0x028,
                   kIntrDis = 0x02C, kIntrMask = 0x030, kPhyMaint = 0x034, kHashBot = 0x080, kHashTop = 0x084,
                   kSpecAddr1Bot = 0x088, kModuleId = 0x0FC, kStatsFirst = 0x100, kStatsEnd = 0x1B4;

// Network control
constexpr uint32_t kLoopbackLocal = 1u << 1, kRxEn = 1u << 2, kTxEn = 1u << 3, kMgmtEn = 1u << 4, kClearStats = 1u << 5, kStartTx = 1u << 9;
// Network configuration
constexpr uint32_t kCopyAll = 1u << 4, kNoBroadcast = 1u << 5, kMultiHash = 1u << 6, kUniHash = 1u << 7, k1536Frames = 1u << 8,
                   kFcsRemove = 1u << 17;
// Status bits
constexpr uint32_t kMgmtIdle = 1u << 2;
constexpr uint32_t kTxUsedRead = 1u << 0, kTxComplete = 1u << 5, kTxUnderrun = 1u << 6, kTxHrespNotOk = 1u << 8;
constexpr uint32_t kRxNoBuffer = 1u << 0, kRxFrame = 1u << 1, kRxHrespNotOk = 1u << 3;

// 32 preamble bits plus a 32-bit frame at the MDC rate (2.5 MHz at most).
constexpr uint64_t kMdioFrameNs = 64 * 400;

// Statistics offsets
constexpr uint32_t kOctetsTxLo = 0x100, kFramesTx = 0x108, kBcastTx = 0x10C, kMcastTx = 0x110, kFrames64Tx = 0x118,
                   kUnderruns = 0x134, kOctetsRxLo = 0x150, kFramesRx = 0x158, kBcastRx = 0x15C, kMcastRx = 0x160,
                   kFrames64Rx = 0x168, kOversizeRx = 0x188, kFcsErrors = 0x190, kAlignErrors = 0x19C,
                   kResourceErrors = 0x1A0;

bool dmaReachable(uint32_t address, size_t length) { return is_ram(address, static_cast<uint32_t>(length)); }

// Board addresses are used directly as host addresses, without translation, so a range must pass
// dmaReachable() before it is touched.
uint8_t* dma(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Copying with memcpy avoids alignment and aliasing trouble when reading a word out of raw memory.
uint32_t loadWord(uint32_t address) {
  uint32_t v;
  std::memcpy(&v, dma(address), 4);
  return v;
}

void storeWord(uint32_t address, uint32_t v) { std::memcpy(dma(address), &v, 4); }

// The 6-bit hash index: bit j is the XOR of destination bits j, j+6, ..., j+42 (first byte's
// least significant bit first).
unsigned hashIndex(const uint8_t* da) {
  unsigned index = 0;
  for (unsigned j = 0; j < 6; ++j) {
    unsigned bit = 0;
    // Bit k of the destination is bit k % 8 of byte k / 8, so k = 17 is bit 1 of the third byte
    // and feeds index bit 5.
    for (unsigned k = j; k < 48; k += 6) bit ^= (da[k / 8] >> (k % 8)) & 1u;
    index |= bit << j;
  }
  return index;
}

bool isBroadcast(const uint8_t* da) {
  static const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return std::memcmp(da, all, 6) == 0;
}

}  // namespace

// Either pointer may be null: without a wire, sent frames go nowhere, and without an MDIO bus, PHY
// operations go unanswered.
Gem::Gem(std::shared_ptr<MdioBus> mdio, std::shared_ptr<Wire> wire) : mdio_(std::move(mdio)), wire_(std::move(wire)) {
  regs_[kNetCfg / 4] = 0x00080000;  // MDC divisor 32 after reset
  regs_[kDmaCfg / 4] = 0x00020784;
  regs_[kNetStatus / 4] = kMgmtIdle;
  regs_[kModuleId / 4] = 0x00020118;  // revision 2
  if (wire_) wire_->setReceiver([this](Frame frame) { onWireFrame(std::move(frame)); });
}

Gem::~Gem() {
  // The receiver and the scheduled drain both capture this object. Removing the receiver first
  // keeps a new frame from scheduling another drain after the cancel.
  if (wire_) wire_->setReceiver(nullptr);
  std::lock_guard<std::mutex> lock(wireMutex_);
  if (drainScheduled_) cancel(drainEvent_);
}

uint32_t Gem::read(uint32_t offset, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("GEM: registers take aligned 32-bit accesses");
  if (offset >= kStatsFirst && offset < kStatsEnd) return takeStatistic(offset);
  switch (offset) {
    case kNetStatus: {
      elapse(100);
      // The idle bit is worked out at each read, not taken from the stored word. An injected busy
      // count takes priority and is used up by one per read.
      uint32_t v = regs_[kNetStatus / 4] & ~kMgmtIdle;
      if (mdioStalled_ > 0) {
        --mdioStalled_;
      } else if (now_ns() >= mdioDoneAt_ || now_ns() + kMdioFrameNs < mdioDoneAt_) {
        // Done, or board time started again (a new boot) since the operation began.
        v |= kMgmtIdle;
      }
      return v;
    }
    case kTxStatus:
    case kRxStatus:
      elapse(100);
      return regs_[offset / 4];
    case kRxQbar:
      // Reads back the current ring position, whereas the register array keeps the base address
      // that a wrap returns to.
      return rxPtr_;
    case kTxQbar:
      return txPtr_;
    case kIntrStatus: {
      const uint32_t v = regs_[kIntrStatus / 4];
      regs_[kIntrStatus / 4] = 0;  // clear on read
      return v;
    }
    default:
      return regs_[offset / 4];
  }
}

void Gem::write(uint32_t offset, uint32_t value, unsigned width) {
  if (width != 4 || (offset & 3) != 0) throw std::runtime_error("GEM: registers take aligned 32-bit accesses");
  if (offset >= kStatsFirst && offset < kStatsEnd) return;  // statistics are read-only
  switch (offset) {
    case kNetCtrl: {
      const uint32_t old = regs_[kNetCtrl / 4];
      // Clear-statistics and start are commands and never read back as set. The new value is
      // stored before startTransmit() runs because that reads the transmit enable and loopback
      // bits from here.
      regs_[kNetCtrl / 4] = value & ~(kClearStats | kStartTx);
      if (value & kClearStats) stats_.fill(0);
      if ((old & kRxEn) && !(value & kRxEn)) rxLockedUp_ = false;  // disabling reception clears a stall
      if (value & kStartTx) startTransmit();
      // Only the rising edge of receive enable drains the queue, and it does so after the register
      // is updated, since receiveFrame() drops everything while reception looks disabled.
      if ((value & kRxEn) && !(old & kRxEn)) drainWire();
      return;
    }
    case kNetStatus:
    case kModuleId:
      return;
    case kTxStatus:
    case kRxStatus:
      regs_[offset / 4] &= ~value;  // write one to clear
      return;
    case kRxQbar:
      regs_[kRxQbar / 4] = value & ~3u;
      rxPtr_ = value & ~3u;
      return;
    case kTxQbar:
      regs_[kTxQbar / 4] = value & ~3u;
      txPtr_ = value & ~3u;
      return;
    case kIntrEn:
      // A mask bit of 1 means disabled, so enabling clears bits and disabling sets them.
      regs_[kIntrMask / 4] &= ~value;
      return;
    case kIntrDis:
      regs_[kIntrMask / 4] |= value;
      return;
    case kPhyMaint:
      mdioOperation(value);
      return;
    default:
      regs_[offset / 4] = value;
      return;
  }
}

// The status flag goes up at once, before any frame arrives. Software can clear it, but each
// further frame that reaches the stalled receiver raises it again until reception is disabled.
void Gem::injectRxLockup() {
  rxLockedUp_ = true;
  regs_[kRxStatus / 4] |= kRxNoBuffer;
}

void Gem::mdioOperation(uint32_t value) {
  regs_[kPhyMaint / 4] = value;
  // The port turns busy even when nothing will answer, so software polling for idle sees the same
  // timing either way.
  mdioDoneAt_ = now_ns() + kMdioFrameNs;
  if (!(regs_[kNetCtrl / 4] & kMgmtEn) || !mdio_) return;  // no clock on the bus: nothing answers
  // Accepts only frames with start bits 01 and turnaround bits 10. For example, 0x608A0000 passes
  // and decodes to operation 2 (read), PHY 1, register 2.
  if ((value >> 30) != 1 || ((value >> 16) & 3) != 2) return;
  const unsigned op = (value >> 28) & 3;
  const unsigned phy = (value >> 23) & 31;
  const unsigned reg = (value >> 18) & 31;
  if (op == 1) {
    mdio_->write(phy, reg, static_cast<uint16_t>(value));
  } else if (op == 2) {
    // The result replaces the low 16 bits; the upper half keeps the command as written.
    regs_[kPhyMaint / 4] = (value & 0xFFFF0000u) | mdio_->read(phy, reg);
  }
}

void Gem::onWireFrame(Frame frame) {
  std::lock_guard<std::mutex> lock(wireMutex_);
  fromWire_.push_back(std::move(frame));
  // A new boot drops every pending event: a drain that is no longer due at its time was lost.
  if (drainScheduled_ && detail::next_event_ns() <= drainAt_) return;
  drainScheduled_ = true;
  drainAt_ = now_ns();
  drainEvent_ = schedule_at(drainAt_, [this] { drainWire(); });
}

void Gem::drainWire() {
  for (;;) {
    Frame frame;
    {
      std::lock_guard<std::mutex> lock(wireMutex_);
      if (fromWire_.empty()) {
        // Cleared under the same lock as the empty test: a frame queued just afterwards sees no
        // drain scheduled and starts a new one.
        drainScheduled_ = false;
        return;
      }
      frame = std::move(fromWire_.front());
      fromWire_.pop_front();
    }
    // Runs with the lock released, so onWireFrame() can queue further frames while this one is
    // being processed.
    receiveFrame(frame);
  }
}

// Decides whether the address filters take the frame, and reports which filter matched in the bits
// that go into the last descriptor's status word. Filters run in the order broadcast, specific
// addresses, hash, copy-all; a frame taken only by copy-all carries no match bits.
bool Gem::accept(const Frame& frame, uint32_t& matchBits) const {
  const uint8_t* da = frame.data();
  const uint32_t cfg = regs_[kNetCfg / 4];
  matchBits = 0;
  if (isBroadcast(da)) {
    matchBits |= 1u << 31;
    return !(cfg & kNoBroadcast) || (cfg & kCopyAll);
  }
  for (unsigned i = 0; i < 4; ++i) {
    const uint32_t bot = regs_[(kSpecAddr1Bot + 8 * i) / 4];
    const uint32_t top = regs_[(kSpecAddr1Bot + 8 * i + 4) / 4];
    const uint8_t addr[6] = {uint8_t(bot), uint8_t(bot >> 8), uint8_t(bot >> 16), uint8_t(bot >> 24), uint8_t(top),
                             uint8_t(top >> 8)};
    // An all-zero register pair counts as unused and matches nothing. Address bytes sit lowest
    // first: 0x44332211 and 0x6655 match the destination 11 22 33 44 55 66. The third pair (i = 2)
    // yields match bits 0x0C000000.
    if ((bot != 0 || (top & 0xFFFF) != 0) && std::memcmp(addr, da, 6) == 0) {
      matchBits |= (1u << 27) | (i << 25);
      return true;
    }
  }
  const unsigned index = hashIndex(da);
  // Index 38 tests bit 6 of the top word. The lowest bit of the first destination byte then tells
  // multicast from unicast, each with its own enable.
  const uint32_t hashWord = regs_[(index < 32 ? kHashBot : kHashTop) / 4];
  const bool hashHit = (hashWord >> (index % 32)) & 1u;
  if ((da[0] & 1) && (cfg & kMultiHash) && hashHit) {
    matchBits |= 1u << 30;
    return true;
  }
  if (!(da[0] & 1) && (cfg & kUniHash) && hashHit) {
    matchBits |= 1u << 29;
    return true;
  }
  return (cfg & kCopyAll) != 0;
}

void Gem::receiveFrame(const Frame& wireFrame) {
  if (!(regs_[kNetCtrl / 4] & kRxEn) || wireFrame.size() < 14) return;
  if (rxLockedUp_) {
    regs_[kRxStatus / 4] |= kRxNoBuffer;
    ++stats_[(kResourceErrors - kStatsFirst) / 4];
    return;
  }
  if (rxErrorsPending_ > 0) {
    --rxErrorsPending_;
    const uint32_t counter = rxErrorKind_ == RxError::Fcs         ? kFcsErrors
                             : rxErrorKind_ == RxError::Alignment ? kAlignErrors
                                                                  : kOversizeRx;
    ++stats_[(counter - kStatsFirst) / 4];
    return;
  }
  uint32_t matchBits = 0;
  if (!accept(wireFrame, matchBits)) return;
  // Longer than 1518 bytes with FCS (1536 with the 1536-byte option): discarded and counted.
  const size_t maxFrame = (regs_[kNetCfg / 4] & k1536Frames) ? 1536 : 1518;
  if (wireFrame.size() + 4 > maxFrame) {
    ++stats_[(kOversizeRx - kStatsFirst) / 4];
    return;
  }

  // The MAC sees the frame with its FCS; it hands the FCS on unless told to strip it.
  Frame frame = wireFrame;
  if (frame.size() < 60) frame.resize(60, 0);
  const size_t octets = frame.size() + 4;
  if (!(regs_[kNetCfg / 4] & kFcsRemove)) {
    const uint32_t fcs = uint32_t(::crc32(0L, frame.data(), uInt(frame.size())));
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
  }

  const uint32_t bufferSize = ((regs_[kDmaCfg / 4] >> 16) & 0xFF) * 64;
  const uint32_t offsetBytes = (regs_[kNetCfg / 4] >> 14) & 3;
  if (bufferSize == 0 || rxPtr_ == 0 || !dmaReachable(rxPtr_, 8)) {
    regs_[kRxStatus / 4] |= kRxHrespNotOk;
    return;
  }
  // Every buffer the frame needs must be free before any is taken.
  const size_t needed = (frame.size() + offsetBytes + bufferSize - 1) / bufferSize;
  uint32_t probe = rxPtr_;
  for (size_t i = 0; i < needed; ++i) {
    const uint32_t w0 = loadWord(probe);
    if (w0 & 1u) {
      regs_[kRxStatus / 4] |= kRxNoBuffer;
      ++stats_[(kResourceErrors - kStatsFirst) / 4];
      return;
    }
    probe = (w0 & 2u) ? regs_[kRxQbar / 4] : probe + 8;
  }
  size_t done = 0;
  for (size_t i = 0; i < needed; ++i) {
    const uint32_t w0 = loadWord(rxPtr_);
    const uint32_t buffer = (w0 & ~3u) + (i == 0 ? offsetBytes : 0);
    const size_t room = bufferSize - (i == 0 ? offsetBytes : 0);
    const size_t chunk = std::min(room, frame.size() - done);
    if (!dmaReachable(buffer, chunk)) {
      regs_[kRxStatus / 4] |= kRxHrespNotOk;
      return;
    }
    std::memcpy(dma(buffer), frame.data() + done, chunk);
    done += chunk;
    uint32_t w1 = 0;
    if (i == 0) w1 |= 1u << 14;
    if (i + 1 == needed) w1 |= (1u << 15) | matchBits | static_cast<uint32_t>(frame.size() & 0x1FFF);
    storeWord(rxPtr_ + 4, w1);
    storeWord(rxPtr_, w0 | 1u);
    rxPtr_ = (w0 & 2u) ? regs_[kRxQbar / 4] : rxPtr_ + 8;
  }
  regs_[kRxStatus / 4] |= kRxFrame;
  countFrame(false, wireFrame, octets);
}

// Sends frame after frame until it meets a used descriptor, which is the ordinary end of the
// queue, or an error. Everything happens inside the register write that set the start bit.
void Gem::startTransmit() {
  if (!(regs_[kNetCtrl / 4] & kTxEn)) return;
  for (;;) {
    if (txPtr_ == 0 || !dmaReachable(txPtr_, 8)) {
      regs_[kTxStatus / 4] |= kTxHrespNotOk;
      return;
    }
    const uint32_t first = txPtr_;
    if (loadWord(first + 4) & (1u << 31)) {
      regs_[kTxStatus / 4] |= kTxUsedRead;
      return;
    }
    Frame frame;
    uint32_t desc = first;
    for (;;) {
      const uint32_t w0 = loadWord(desc);
      const uint32_t w1 = loadWord(desc + 4);
      if (w1 & (1u << 31)) {
        // Ran into a used descriptor in the middle of a frame: the frame is corrupt and dropped.
        regs_[kTxStatus / 4] |= kTxUnderrun | kTxUsedRead;
        ++stats_[(kUnderruns - kStatsFirst) / 4];
        // The pointer stays on the used descriptor, so a later start resumes there and not at the
        // beginning of the dropped frame.
        txPtr_ = desc;
        return;
      }
      const uint32_t length = w1 & 0x3FFF;
      if (!dmaReachable(w0, length)) {
        regs_[kTxStatus / 4] |= kTxHrespNotOk;
        return;
      }
      frame.insert(frame.end(), dma(w0), dma(w0) + length);
      // Bit 30 marks the end of the ring and leads back to the base register; otherwise the next
      // descriptor lies 8 bytes on. Bit 15 below ends the frame.
      desc = (w1 & (1u << 30)) ? regs_[kTxQbar / 4] : desc + 8;
      if (w1 & (1u << 15)) break;
    }
    txPtr_ = desc;
    // The later descriptors of a multi-buffer frame keep their used bit clear, so software has to
    // look at the first one to see that the frame was consumed.
    storeWord(first + 4, loadWord(first + 4) | (1u << 31));  // the MAC marks the first buffer used
    if (txUnderrunsPending_ > 0) {
      --txUnderrunsPending_;
      regs_[kTxStatus / 4] |= kTxUnderrun;
      ++stats_[(kUnderruns - kStatsFirst) / 4];
      // An injected under-run consumes the descriptors but sends nothing and raises no completion
      // for this frame; the loop goes on to the next.
      continue;
    }
    if (frame.size() < 60) frame.resize(60, 0);
    countFrame(true, frame, frame.size() + 4);
    if (regs_[kNetCtrl / 4] & kLoopbackLocal) {
      receiveFrame(frame);  // looped back inside the MAC: nothing reaches the wire
    } else if (wire_) {
      wire_->send(frame.data(), frame.size());
    }
    regs_[kTxStatus / 4] |= kTxComplete;
  }
}

void Gem::countFrame(bool tx, const Frame& frame, size_t octets) {
  auto at = [this](uint32_t offset) -> uint32_t& { return stats_[(offset - kStatsFirst) / 4]; };
  const uint32_t base = tx ? kOctetsTxLo : kOctetsRxLo;
  // The octet counter is 48 bits wide, split over two words. It is joined before adding so that a
  // carry out of the low word reaches the high one.
  const uint64_t total = (static_cast<uint64_t>(at(base + 4)) << 32 | at(base)) + octets;
  at(base) = static_cast<uint32_t>(total);
  at(base + 4) = static_cast<uint32_t>(total >> 32) & 0xFFFF;
  ++at(tx ? kFramesTx : kFramesRx);
  if (isBroadcast(frame.data())) {
    ++at(tx ? kBcastTx : kBcastRx);
  } else if (frame[0] & 1) {
    ++at(tx ? kMcastTx : kMcastRx);
  }
  // Size bins: 64, 65-127, 128-255, 256-511, 512-1023, 1024-1518.
  static const size_t limits[] = {64, 127, 255, 511, 1023, 1518};
  for (unsigned i = 0; i < 6; ++i) {
    // The first limit that fits wins: 300 octets, checksum included, fall into the fourth bin at
    // offset 12 from the 64-octet counter.
    if (octets <= limits[i]) {
      ++at((tx ? kFrames64Tx : kFrames64Rx) + 4 * i);
      break;
    }
  }
}

uint32_t Gem::takeStatistic(uint32_t offset) {
  uint32_t& slot = stats_[(offset - kStatsFirst) / 4];
  const uint32_t v = slot;
  // Each word clears by itself: reading the low octet word leaves the high word standing until it
  // is read too.
  slot = 0;  // clear on read
  return v;
}

}  // namespace sim
