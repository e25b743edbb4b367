/*
 * Moves Ethernet frames between caller-owned buffers and the MAC through one receive and one
 * transmit descriptor ring. Memory callbacks, link speed and both halves of the MAC address must
 * be set before open, which fills the receive ring with buffers. After that, send queues buffers,
 * startTransmit sets the MAC going, processSent reports the finished handles, and receive swaps a
 * filled buffer for a fresh one. The slot arrays run parallel to the rings and record which handle
 * each descriptor holds. Rings and slots have no lock, so calls that touch the same ring must not
 * overlap; the counters are atomic.
 */
#include "cal/eth/EthLink.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bsp_cache.h"
#include "cal/eth/EthLinkCmd.h"
#include "cal/kernel/SlcrAccess.h"
#include "common/shell/ICommand.h"
#include "common/syslog/Loggers.h"
#include "xgpiops.h"

namespace cal {

namespace {

using eth::keys::diagnostic;
using eth::keys::parameter;

constexpr unsigned kServicePortPhyPin = 47;
constexpr uint32_t kGem0ClockCtrl = 0xF8000140;
constexpr uint32_t kNwctrlLoopbackLocal = 0x00000002;
constexpr uint32_t kTxStatusDone = 0x177;
// Bit values of fragmentFlags. sendBuffer reads 1 as the first buffer of a longer frame, 4 as its
// last, 5 as a whole frame in one buffer, and a value without the 4 bit other than 1, such as 0,
// as a middle buffer.
constexpr uint8_t kFirstBuffer = 1, kLastBuffer = 4;

// The card's data barrier. The simulated MAC reaches memory only through bus accesses and device
// events, which order themselves; here the compiler must merely keep descriptor writes in place.
inline void barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Descriptors and buffers carry 32-bit bus addresses.
bool busAddress(const void* p, uint32_t& address) {
  // Refuses null and addresses above 4 GiB, because a truncated pointer would make the MAC read or
  // write unrelated memory. The output is written only on success.
  const auto a = reinterpret_cast<uintptr_t>(p);
  if (a == 0 || a > 0xFFFFFFFFu) return false;
  address = static_cast<uint32_t>(a);
  return true;
}

// Drops cached copies so that the next CPU read comes from memory, where the MAC has written. Data
// the CPU wrote to these lines and that was not yet written back may be lost.
void invalidateLines(uint32_t start, uint32_t length) {
  BSP_DCacheLines(start, length, Xil_DCacheInvalidateRange);
  barrier();
}

// Writes cached data out to memory. It has to run before the MAC is given the buffer, or old
// memory contents would go out on the wire.
void cleanLines(uint32_t start, uint32_t length) {
  BSP_DCacheLines(start, length, Xil_DCacheFlushRange);
  barrier();
}

// The reverse of busAddress: it relies on the descriptor window having the same address for the
// CPU and for the bus.
XEmacPs_Bd* bdAt(uint32_t address) { return reinterpret_cast<XEmacPs_Bd*>(static_cast<uintptr_t>(address)); }

// Clear-on-read statistics registers behind each accumulated counter (0: software only).
struct HwSource {
  uint32_t offset;
  bool wide;  // a 48-bit octet count: low word, then the high word
};
// Indexed by EthLink::Counter, so the entries must stay in the order of that enum. The two zero
// offsets stand at cRxDiscarded and cTxDiscarded, which this code counts itself. A counter added
// to the enum needs its row here at the same position.
constexpr HwSource kSources[] = {
    {0x150, true}, {0x158, false}, {0x15C, false}, {0x160, false}, {0, false},
    {0x184, false}, {0x188, false}, {0x18C, false}, {0x190, false}, {0x194, false}, {0x198, false},
    {0x19C, false}, {0x1A0, false}, {0x1A4, false}, {0x1A8, false}, {0x1AC, false}, {0x1B0, false},
    {0x100, true}, {0x108, false}, {0x10C, false}, {0x110, false}, {0, false}, {0x134, false}, {0x148, false},
    {0x138, false}, {0x13C, false}, {0x144, false}, {0x140, false}, {0x14C, false},
};

}  // namespace

// ---- common part ----

std::atomic<uint64_t>* EthLinkCommon::block(uint8_t port) {
  const unsigned blocks = blockCount();
  // Port 0 has the first block. Port 1 has the second if there is one and otherwise shares the
  // first, so with a single block both ports show the same increments. Port 2 needs three blocks;
  // its block then starts at element 2 * 56 = 112.
  unsigned index;
  if (port == 0) index = 0;
  else if (port == 1) index = blocks > 1 ? 1 : 0;
  else if (port == 2 && blocks > 2) index = 2;
  else return nullptr;
  return simulatedIncrements.data() + index * kIncrementsPerPort;
}

bool EthLinkCommon::simulate(uint8_t operation, uint8_t key, uint8_t port, uint64_t value) {
  std::atomic<uint64_t>* values = block(port);
  if (!values) return false;
  // Operation 2 ignores the key, so the range check is skipped for it. For the other operations, a
  // key of 56 or more would reach into the next port's block or past the vector.
  if (operation != 2 && key >= kIncrementsPerPort) return false;
  switch (operation) {
    case 0:
      values[key].fetch_add(value, std::memory_order_relaxed);
      return true;
    case 1:
      values[key].store(0, std::memory_order_relaxed);
      return true;
    case 2:
      for (unsigned i = 0; i < kIncrementsPerPort; ++i) values[i].store(0, std::memory_order_relaxed);
      return true;
    default:
      return false;
  }
}

// ---- life cycle ----

EthLink::EthLink(std::string name, EthLinkCommon* common) : common_(common), name_(std::move(name)) {}

// close must come first, because it returns the remaining buffers through release_. The link owns
// common_ from construction on, and deleting it also ends the shell command's registration.
EthLink::~EthLink() {
  if (open_) close();
  filter_.reset();
  allocate_ = nullptr;
  release_ = nullptr;
  delete common_;
}

void EthLink::configureMemoryCallbacks(AllocateCallback allocate, ReleaseCallback release) {
  // Buffers are returned through whichever release callback is set at that moment. Replacing the
  // pair while the link is open would send buffers from the old allocator to the new release
  // function.
  allocate_ = std::move(allocate);
  release_ = std::move(release);
}

void EthLink::programSpeed() {
  if (mac_.Version == 2) {
    // The three divisors differ only from bit 20 up, where they hold 1, 5 and 50 for the default,
    // 100 and 10. A speed other than 10 or 100 therefore gets the undivided setting. The mask
    // passed below comes to 0x03F03F00 and covers the bits set in all three.
    uint32_t divisor = 0x00100800;
    if (linkSpeed_ == 10) divisor = 0x03200800;
    else if (linkSpeed_ == 100) divisor = 0x00500800;
    kernel::slcrModify(kGem0ClockCtrl, ~0xFC0FC0FFu, divisor);
  }
  XEmacPs_SetOperatingSpeed(&mac_, static_cast<u16>(linkSpeed_));
}

bool EthLink::armRxDescriptor(XEmacPs_Bd* bd, void* handle, uint8_t* data) {
  uint32_t address;
  // The two low bits of a receive descriptor's address word are flags, ownership and wrap, so a
  // buffer that is not 4-byte aligned cannot be expressed. Nothing has been changed yet when this
  // returns false.
  if (!busAddress(data, address) || (address & 3) != 0) return false;
  // Invalidated before the MAC gets the buffer: a dirty line written back later would overwrite
  // received data.
  invalidateLines(address, kRxBufferSize);
  const uint32_t index = XEmacPs_BdRingIndex(&mac_.RxBdRing, bd);
  // Keeps the wrap flag of the last descriptor, and the ownership flag until the slot is recorded.
  // With buffer 0x06001000 and flags 3, the word becomes 0x06001003 and then, once ownership is
  // cleared, 0x06001002.
  const uint32_t flags = XEmacPs_BdRead(bd, XEMACPS_BD_ADDR_OFFSET) & 3U;
  XEmacPs_BdWrite(bd, XEMACPS_BD_STAT_OFFSET, 0);
  XEmacPs_BdWrite(bd, XEMACPS_BD_ADDR_OFFSET, address | flags);
  rxSlots_[index] = {handle, data};
  barrier();
  // Clearing the ownership bit hands the buffer to the MAC.
  XEmacPs_BdWrite(bd, XEMACPS_BD_ADDR_OFFSET, XEmacPs_BdRead(bd, XEMACPS_BD_ADDR_OFFSET) & ~XEMACPS_RXBUF_NEW_MASK);
  return true;
}

// Returns what the receive ring, the transmit ring and the abandoned frames still hold, and
// empties the records so that a second call releases nothing twice. The MAC must be stopped first,
// since it could otherwise still write into a buffer its owner has reused.
void EthLink::releaseAll() {
  for (auto& s : rxSlots_) {
    if (s.handle && release_) release_(s.handle);
    s = {};
  }
  for (auto& s : txSlots_) {
    if (s.handle && release_) release_(s.handle);
    s = {};
  }
  for (uint32_t i = 0; i < abortedCount_; ++i) {
    if (aborted_[i].handle && release_) release_(aborted_[i].handle);
  }
  abortedCount_ = 0;
  frameFirst_ = nullptr;
  frameBds_ = 0;
}

bool EthLink::open() {
  if (open_) return true;
  // The address halves have their own flags because zero is a possible value for either. Failing
  // here has no side effects, so the caller can supply what is missing and try again.
  if (!allocate_ || !release_ || linkSpeed_ <= 0 || !macHighSet_ || !macLowSet_) return false;

  // Buffers first: a refusal leaves nothing taken behind.
  std::array<RxSlot, kRingSize> buffers{};
  for (auto& b : buffers) {
    uint32_t address;
    if (!allocate_(b.handle, b.data) || !busAddress(b.data, address) || (address & 3) != 0) {
      // The refused entry may still carry a handle, for example when its data lies above 4 GiB or
      // is misaligned. It is released here, and the loop skips it so that it is not released
      // twice.
      if (b.handle) release_(b.handle);
      for (auto& given : buffers) {
        if (given.handle && &given != &b) release_(given.handle);
      }
      throw std::bad_alloc();
    }
  }
  txSlots_ = {};
  rxSlots_ = {};
  abortedCount_ = 0;
  frameFirst_ = nullptr;
  frameBds_ = 0;

  // Undoes a partial open. The MAC is stopped before its buffers go back. The receive slots are
  // cleared because some already name these handles, and open_ is still false, so the destructor
  // will not release them again.
  auto fail = [&] {
    XEmacPs_Stop(&mac_);
    for (auto& b : buffers) {
      if (b.handle) release_(b.handle);
    }
    rxSlots_ = {};
    return false;
  };

  // The driver refuses to set the MAC address or options while the device is started, so the MAC
  // is stopped even when it was not known to be running.
  XEmacPs_Stop(&mac_);
  if (XEmacPs_SetMacAddress(&mac_, macAddress_.data(), 1) != XST_SUCCESS) return fail();
  u32 options = XEMACPS_FRAME1536_OPTION | XEMACPS_RX_CHKSUM_ENABLE_OPTION | XEMACPS_TX_CHKSUM_ENABLE_OPTION;
  // With a filter the MAC takes in multicast selectively and receive checks the groups again.
  // Without one it runs in promiscuous mode and receive passes on whatever fits the buffer. Links
  // made by the factory have a filter.
  if (filter_) {
    if (XEmacPs_SetOptions(&mac_, XEMACPS_MULTICAST_OPTION) != XST_SUCCESS) return fail();
    (void)XEmacPs_ClearOptions(&mac_, XEMACPS_PROMISC_OPTION);
  } else {
    options |= XEMACPS_PROMISC_OPTION;
  }
  XEmacPs_SetMdioDivisor(&mac_, MDC_DIV_224);
  programSpeed();
  // The volatile counter keeps the compiler from removing this delay, which follows the speed and
  // clock change.
  for (volatile uint32_t i = 0; i < 100000; i = i + 1) {
  }
  const UINTPTR base = mac_.Config.BaseAddress;
  XEmacPs_WriteReg(base, XEMACPS_DMACR_OFFSET,
                   XEmacPs_ReadReg(base, XEMACPS_DMACR_OFFSET) | XEMACPS_DMACR_INCR16_AHB_BURST);

  const uint32_t rxRing = kDescriptorWindow + ringOffsets_[0];
  const uint32_t txRing = kDescriptorWindow + ringOffsets_[1];
  // Both templates mark a descriptor as belonging to software: the ownership bit for receive, the
  // used bit for transmit. A freshly cloned ring therefore offers the MAC nothing until a
  // descriptor is filled and released to it.
  XEmacPs_Bd rxTemplate = {XEMACPS_RXBUF_NEW_MASK, 0};
  XEmacPs_Bd txTemplate = {0, XEMACPS_TXBUF_USED_MASK};
  if (XEmacPs_BdRingCreate(&mac_.RxBdRing, rxRing, rxRing, XEMACPS_DMABD_MINIMUM_ALIGNMENT, kRingSize) !=
          XST_SUCCESS ||
      XEmacPs_BdRingClone(&mac_.RxBdRing, &rxTemplate, XEMACPS_RECV) != XST_SUCCESS ||
      XEmacPs_BdRingCreate(&mac_.TxBdRing, txRing, txRing, XEMACPS_DMABD_MINIMUM_ALIGNMENT, kRingSize) !=
          XST_SUCCESS ||
      XEmacPs_BdRingClone(&mac_.TxBdRing, &txTemplate, XEMACPS_SEND) != XST_SUCCESS) {
    return fail();
  }

  for (auto& b : buffers) {
    XEmacPs_Bd* bd = nullptr;
    // BdRingToHw only moves the descriptor in the driver's bookkeeping. The real handover is the
    // ownership bit that armRxDescriptor clears, and the MAC is not started until the whole ring
    // is armed.
    if (XEmacPs_BdRingAlloc(&mac_.RxBdRing, 1, &bd) != XST_SUCCESS) return fail();
    if (XEmacPs_BdRingToHw(&mac_.RxBdRing, 1, bd) != XST_SUCCESS) {
      XEmacPs_BdRingUnAlloc(&mac_.RxBdRing, 1, bd);
      return fail();
    }
    if (!armRxDescriptor(bd, b.handle, b.data)) return fail();
  }

  XEmacPs_SetQueuePtr(&mac_, mac_.RxBdRing.BaseBdAddr, 0, XEMACPS_RECV);
  XEmacPs_SetQueuePtr(&mac_, mac_.TxBdRing.BaseBdAddr, 0, XEMACPS_SEND);
  if (mac_.Version > 2) {
    // A second transmit queue the MAC insists on: one used descriptor that wraps onto itself.
    const uint32_t spare = kDescriptorWindow + ringOffsets_[2];
    XEmacPs_BdWrite(bdAt(spare), XEMACPS_BD_ADDR_OFFSET, 3);
    XEmacPs_BdWrite(bdAt(spare), XEMACPS_BD_STAT_OFFSET, 0xC0000000U);
    XEmacPs_SetQueuePtr(&mac_, spare, 1, XEMACPS_SEND);
  }
  if (XEmacPs_SetOptions(&mac_, options) != XST_SUCCESS) return fail();
  // Status bits are cleared by writing them back, so old transmit events do not carry over into
  // the new session.
  XEmacPs_WriteReg(base, XEMACPS_TXSR_OFFSET, XEmacPs_ReadReg(base, XEMACPS_TXSR_OFFSET));
  XEmacPs_Start(&mac_);
  open_ = true;
  return true;
}

bool EthLink::close() {
  if (!open_) return true;
  const UINTPTR base = mac_.Config.BaseAddress;
  // Gives queued frames a chance to leave. The wait is limited to 10000 register reads, so a MAC
  // that never finishes cannot hang close; frames still queued then are dropped and their buffers
  // released.
  if (mac_.TxBdRing.HwCnt > 0) {
    for (unsigned i = 0; i < 10000; ++i) {
      const uint32_t status = XEmacPs_ReadReg(base, XEMACPS_TXSR_OFFSET);
      if ((status & kTxStatusDone) && !(status & XEMACPS_TXSR_TXGO_MASK)) break;
    }
  }
  // The order matters: once the MAC is stopped it no longer touches the buffers, and only then may
  // they go back to their owner.
  XEmacPs_Stop(&mac_);
  releaseAll();
  open_ = false;
  return true;
}

// ---- parameters ----

bool EthLink::setParameter(parameter key, int value) {
  const UINTPTR base = mac_.Config.BaseAddress;
  auto setBit = [base](uint32_t offset, uint32_t mask, bool on) {
    const uint32_t v = XEmacPs_ReadReg(base, offset);
    XEmacPs_WriteReg(base, offset, on ? (v | mask) : (v & ~mask));
  };
  const auto u = static_cast<uint32_t>(value);
  switch (key) {
    case parameter::macHigh:
      // The address is stored lowest byte first, four bytes in macLow and two in macHigh. For
      // example, macLow 0x04030201 with macHigh 0x0605 gives 01:02:03:04:05:06. The bytes reach
      // the MAC at the next open, not here.
      macAddress_[4] = static_cast<uint8_t>(u);
      macAddress_[5] = static_cast<uint8_t>(u >> 8);
      macHighSet_ = true;
      return true;
    case parameter::macLow:
      for (int i = 0; i < 4; ++i) macAddress_[i] = static_cast<uint8_t>(u >> (8 * i));
      macLowSet_ = true;
      return true;
    case parameter::localLoopback:
      setBit(XEMACPS_NWCTRL_OFFSET, kNwctrlLoopbackLocal, value >= 1);
      return true;
    case parameter::linkSpeed:
      linkSpeed_ = value;
      // Speeds 10 and 100 are programmed at once. Other values are only stored and take effect
      // when open calls programSpeed; zero or a negative value makes open fail.
      if (value == 10 || value == 100) programSpeed();
      return true;
    case parameter::fullDuplex:
      setBit(XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_FDEN_MASK, value != 0);
      return true;
    case parameter::rxChecksumOffload:
      setBit(XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_RXCHKSUMEN_MASK, value != 0);
      return true;
    case parameter::txChecksumGeneration:
      setBit(XEMACPS_DMACR_OFFSET, XEMACPS_DMACR_TCPCKSUM_MASK, value != 0);
      return true;
    case parameter::clearStatistics:
      setBit(XEMACPS_NWCTRL_OFFSET, XEMACPS_NWCTRL_STATCLR_MASK, true);
      // Resets the accumulated totals together with the MAC's registers. The MDIO error counts and
      // the simulated increments are kept.
      for (auto& c : counters_) c.store(0, std::memory_order_relaxed);
      return true;
    case parameter::servicePortPhyEnable: {
      // The GPIO driver is set up afresh on each call in a local instance. If that fails, the pin
      // is left as it was.
      XGpioPs gpio{};
      XGpioPs_Config* config = XGpioPs_LookupConfig(XPAR_XGPIOPS_0_DEVICE_ID);
      if (!config || XGpioPs_CfgInitialize(&gpio, config, config->BaseAddr) != XST_SUCCESS) return false;
      XGpioPs_SetDirectionPin(&gpio, kServicePortPhyPin, XGPIOPS_DIR_OUTPUT);
      XGpioPs_SetOutputEnablePin(&gpio, kServicePortPhyPin, 1);
      XGpioPs_WritePin(&gpio, kServicePortPhyPin, value != 0 ? 1 : 0);
      return true;
    }
    default:
      return false;
  }
}

bool EthLink::getParameter(parameter key, int* value) {
  if (!value) return false;
  const UINTPTR base = mac_.Config.BaseAddress;
  switch (key) {
    case parameter::macHigh:
      *value = macAddress_[4] | macAddress_[5] << 8;
      return true;
    case parameter::macLow:
      *value = static_cast<int>(uint32_t{macAddress_[0]} | uint32_t{macAddress_[1]} << 8 |
                                uint32_t{macAddress_[2]} << 16 | uint32_t{macAddress_[3]} << 24);
      return true;
    case parameter::linkSpeed:
      *value = linkSpeed_;
      return true;
    case parameter::maxTransferUnit:
      *value = static_cast<int>(mac_.MaxMtuSize);
      return true;
    case parameter::rxChecksumOffload:
      *value = (XEmacPs_ReadReg(base, XEMACPS_NWCFG_OFFSET) & XEMACPS_NWCFG_RXCHKSUMEN_MASK) ? 1 : 0;
      return true;
    case parameter::txChecksumGeneration:
      *value = (XEmacPs_ReadReg(base, XEMACPS_DMACR_OFFSET) & XEMACPS_DMACR_TCPCKSUM_MASK) ? 1 : 0;
      return true;
    case parameter::reserved24:
      *value = 65;
      return true;
    case parameter::rxBufferSize:
      *value = static_cast<int>(kRxBufferSize);
      return true;
    default:
      return false;
  }
}

bool EthLink::setPortParameter(parameter key, eth::PortNumber port, int value) {
  // Ports 0 and 1 both stand for this one MAC, so a setting made through either applies to both.
  return port <= 1 && setParameter(key, value);
}

bool EthLink::getPortParameter(parameter key, eth::PortNumber port, int* value) {
  return port <= 1 && getParameter(key, value);
}

// ---- PHY access ----

bool EthLink::phyWrite(uint32_t phyAddress, uint32_t reg, uint16_t value) {
  if (XEmacPs_PhyWrite(&mac_, phyAddress, reg, value) == XST_SUCCESS) return true;
  mdioWriteErrors_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool EthLink::phyRead(uint32_t phyAddress, uint32_t reg, uint16_t* value) {
  // A null value pointer is counted as a read error just like a failed MDIO transfer.
  if (value && XEmacPs_PhyRead(&mac_, phyAddress, reg, value) == XST_SUCCESS) return true;
  mdioReadErrors_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// ---- transmit ----

bool EthLink::prepareTxDescriptor(void* handle, uint8_t* data, uint32_t length, uint8_t fragmentFlags,
                                  eth::PortNumber port, uint8_t tag, uint8_t suppressCompletion, XEmacPs_Bd*& bd) {
  uint32_t address;
  if (port > 1 || tag != 255 || !busAddress(data, address)) return false;
  // The length field has 14 bits: a longer buffer would be cut short on the wire.
  if (length == 0 || length > XEMACPS_TXBUF_LEN_MASK) return false;
  if (XEmacPs_BdRingAlloc(&mac_.TxBdRing, 1, &bd) != XST_SUCCESS) return false;
  const uint32_t index = XEmacPs_BdRingIndex(&mac_.TxBdRing, bd);
  // A slot still in use means its buffer has not been reported by processSent yet. Overwriting it
  // would lose that handle, so the descriptor goes back to the ring instead.
  if (txSlots_[index].handle || txSlots_[index].data) {
    XEmacPs_BdRingUnAlloc(&mac_.TxBdRing, 1, bd);
    return false;
  }
  cleanLines(address, length);
  XEmacPs_BdWrite(bd, XEMACPS_BD_ADDR_OFFSET, address);
  // Replaces the 14 length bits and keeps the flags above them, including wrap and used. The used
  // bit is still set on return, so the MAC will not take the buffer until sendBuffer clears it.
  uint32_t status = (XEmacPs_BdRead(bd, XEMACPS_BD_STAT_OFFSET) & 0xFFFFC000U) | length;
  status &= ~XEMACPS_TXBUF_LAST_MASK;
  if (fragmentFlags & kLastBuffer) status |= XEMACPS_TXBUF_LAST_MASK;
  XEmacPs_BdWrite(bd, XEMACPS_BD_STAT_OFFSET, status);
  txSlots_[index] = {handle, data, suppressCompletion != 0};
  return true;
}

// Back to its state after set-up: no buffer, used, the last one wrapping.
uint32_t EthLink::recycleTxDescriptor(XEmacPs_Bd* bd) {
  // The status word is written whole, which drops the old length and result bits but also the wrap
  // flag. It must be set again on descriptor 63, or the MAC would run past the end of the ring.
  const uint32_t index = XEmacPs_BdRingIndex(&mac_.TxBdRing, bd);
  XEmacPs_BdWrite(bd, XEMACPS_BD_ADDR_OFFSET, 0);
  XEmacPs_BdWrite(bd, XEMACPS_BD_STAT_OFFSET,
                  XEMACPS_TXBUF_USED_MASK | (index == kRingSize - 1 ? XEMACPS_TXBUF_WRAP_MASK : 0));
  return index;
}

// Gives back the descriptors of the frame being queued; its buffers are reported as sent.
void EthLink::abortPendingFrame() {
  if (!frameFirst_) return;
  XEmacPs_Bd* bd = frameFirst_;
  for (uint32_t i = 0; i < frameBds_; ++i) {
    const uint32_t index = recycleTxDescriptor(bd);
    const TxSlot& slot = txSlots_[index];
    // The handle is kept for the next processSent rather than released here, so the owner learns
    // of it in the same way as of a sent buffer.
    if (slot.handle && abortedCount_ < aborted_.size()) {
      aborted_[abortedCount_++] = slot;
    } else if (slot.handle && !slot.suppressCompletion && release_) {
      // More abandoned buffers than one report holds: straight back to the owner, not lost.
      release_(slot.handle);
    }
    txSlots_[index] = {};
    bd = XEmacPs_BdRingNext(&mac_.TxBdRing, bd);
  }
  // The driver takes back the most recently allocated descriptors. That fits because a frame's
  // descriptors are allocated one after another and a refused buffer has already given up its own.
  XEmacPs_BdRingUnAlloc(&mac_.TxBdRing, frameBds_, frameFirst_);
  frameFirst_ = nullptr;
  frameBds_ = 0;
}

bool EthLink::sendBuffer(void* handle, uint8_t* data, uint32_t length, uint8_t fragmentFlags, eth::PortNumber port,
                         uint8_t tag, uint8_t suppressCompletion) {
  if (!open_) return false;
  // For a frame of three buffers with flags 1, 0 and 4, the first call stores frameFirst_ and sets
  // frameBds_ to 1, the second raises it to 2, and the third hands over 2 + 1 = 3 descriptors. A
  // single buffer with flags 5 skips this and is handed over alone.
  const bool first = fragmentFlags == kFirstBuffer;
  const bool last = (fragmentFlags & kLastBuffer) != 0;
  const bool whole = last && fragmentFlags != kLastBuffer;
  // A buffer that continues a frame needs the frame's first; a new first or whole frame ends a
  // frame left unfinished, even when the ring has no room for the new one.
  if (!first && !whole && !frameFirst_) return false;
  if ((first || whole) && frameFirst_) abortPendingFrame();
  if (XEmacPs_BdRingGetFreeCnt(&mac_.TxBdRing) == 0) return false;
  XEmacPs_Bd* bd = nullptr;
  if (!prepareTxDescriptor(handle, data, length, fragmentFlags, port, tag, suppressCompletion, bd)) return false;
  auto clearUsed = [](XEmacPs_Bd* d) {
    XEmacPs_BdWrite(d, XEMACPS_BD_STAT_OFFSET, XEmacPs_BdRead(d, XEMACPS_BD_STAT_OFFSET) & ~XEMACPS_TXBUF_USED_MASK);
  };
  if (first) {
    // The MAC must not start on the frame before its other buffers are ready.
    frameFirst_ = bd;
    frameBds_ = 1;
    return true;
  }
  clearUsed(bd);
  if (!last) {
    ++frameBds_;
    return true;
  }
  XEmacPs_Bd* set = bd;
  uint32_t count = 1;
  if (!whole) {
    set = frameFirst_;
    count = frameBds_ + 1;
    // The first descriptor's used bit is cleared last. The MAC stops at a used descriptor, so it
    // sees either nothing of the frame or all of it; without the barrier the compiler could move
    // this write ahead of the others.
    barrier();
    clearUsed(frameFirst_);
    frameFirst_ = nullptr;
    frameBds_ = 0;
  }
  barrier();
  return XEmacPs_BdRingToHw(&mac_.TxBdRing, count, set) == XST_SUCCESS;
}

bool EthLink::send(void* handle, uint8_t* data, uint32_t length, uint32_t* queued, uint8_t fragmentFlags,
                   eth::PortNumber port, uint8_t tag, uint8_t suppressCompletion) {
  if (sendBuffer(handle, data, length, fragmentFlags, port, tag, suppressCompletion)) {
    if (queued) *queued = 1;
    return true;
  }
  // The frame's earlier buffers must not hold the ring: they go back to the owner as sent.
  if (fragmentFlags != kFirstBuffer && !((fragmentFlags & kLastBuffer) && fragmentFlags != kLastBuffer)) {
    abortPendingFrame();
  }
  counters_[cTxDiscarded].fetch_add(1, std::memory_order_relaxed);
  return false;
}

void EthLink::startTransmit() {
  // With nothing queued the MAC is left alone. Otherwise the old transmit status is cleared before
  // the start bit is set, so that what is read later belongs to this run.
  if (mac_.TxBdRing.HwCnt == 0) return;
  const UINTPTR base = mac_.Config.BaseAddress;
  XEmacPs_WriteReg(base, XEMACPS_TXSR_OFFSET, XEmacPs_ReadReg(base, XEMACPS_TXSR_OFFSET));
  XEmacPs_WriteReg(base, XEMACPS_NWCTRL_OFFSET,
                   XEmacPs_ReadReg(base, XEMACPS_NWCTRL_OFFSET) | XEMACPS_NWCTRL_STARTTX_MASK);
}

bool EthLink::transmit(void* handle, uint8_t* data, uint32_t length, uint32_t* queued, uint8_t fragmentFlags,
                       eth::PortNumber port, uint8_t tag, uint8_t suppressCompletion) {
  const bool sent = send(handle, data, length, queued, fragmentFlags, port, tag, suppressCompletion);
  // Starts even when this buffer was refused, since complete frames queued earlier may still be
  // waiting. Buffers without the 4 bit never start the MAC.
  if (fragmentFlags & kLastBuffer) startTransmit();
  return sent;
}

uint32_t EthLink::processSent(SentPackets& sent) {
  if (!open_) return 0;
  uint32_t filled = 0;
  // Abandoned buffers are reported before those the MAC has finished. Entries with suppressed
  // completion take no place in the report, so the return value can be smaller than the number of
  // descriptors freed.
  for (uint32_t i = 0; i < abortedCount_ && filled < sent.size(); ++i) {
    if (!aborted_[i].suppressCompletion) sent[filled++] = {aborted_[i].handle, 0};
  }
  abortedCount_ = 0;
  XEmacPs_Bd* set = nullptr;
  // Only as many as the report still holds: the rest stay with the MAC for the next call.
  const uint32_t count = XEmacPs_BdRingFromHwTx(&mac_.TxBdRing, static_cast<uint32_t>(sent.size()) - filled, &set);
  XEmacPs_Bd* bd = set;
  for (uint32_t i = 0; i < count; ++i) {
    // The descriptor is reset and its slot emptied before BdRingFree makes it available again;
    // prepareTxDescriptor refuses a descriptor whose slot is still occupied.
    const uint32_t index = recycleTxDescriptor(bd);
    TxSlot& slot = txSlots_[index];
    if (slot.handle && slot.data) {
      if (!slot.suppressCompletion && filled < sent.size()) sent[filled++] = {slot.handle, 0};
    }
    slot = {};
    barrier();
    bd = XEmacPs_BdRingNext(&mac_.TxBdRing, bd);
  }
  if (count > 0) XEmacPs_BdRingFree(&mac_.TxBdRing, count, set);
  return filled;
}

// ---- receive ----

int EthLink::receive(void*& handle, uint8_t*& data, eth::PortNumber& port, uint32_t& length) {
  port = 1;
  length = 0;
  if (!open_) return -1;
  void* newHandle = nullptr;
  uint8_t* newData = nullptr;
  // The replacement is obtained before a frame is taken, so the ring does not shrink when memory
  // runs out. If none is available, a received frame stays in the ring for a later call, and the
  // result is 0 as when nothing has arrived.
  if (!allocate_ || !allocate_(newHandle, newData)) {
    handle = nullptr;
    data = nullptr;
    return 0;
  }
  int result = 0;
  XEmacPs_Bd* bd = nullptr;
  if (XEmacPs_BdRingFromHwRx(&mac_.RxBdRing, 1, &bd) == 0) {
    ++idleRxPolls_;
    release_(newHandle);
  } else {
    const uint32_t frameLength = XEmacPs_BdRead(bd, XEMACPS_BD_STAT_OFFSET) & XEMACPS_RXBUF_LEN_MASK;
    const uint32_t index = XEmacPs_BdRingIndex(&mac_.RxBdRing, bd);
    // Ownership of the filled buffer moves from the slot to the caller. The slot must be cleared,
    // or releaseAll would release the same handle again.
    handle = rxSlots_[index].handle;
    data = rxSlots_[index].data;
    rxSlots_[index] = {};
    XEmacPs_BdRingFree(&mac_.RxBdRing, 1, bd);
    XEmacPs_Bd* fresh = nullptr;
    bool rearmed = false;
    // The freed place is refilled at once with the new buffer. If the ring does not accept it, the
    // buffer is released and the received frame is still delivered.
    if (XEmacPs_BdRingGetFreeCnt(&mac_.RxBdRing) > 0 && XEmacPs_BdRingAlloc(&mac_.RxBdRing, 1, &fresh) == XST_SUCCESS) {
      if (XEmacPs_BdRingToHw(&mac_.RxBdRing, 1, fresh) == XST_SUCCESS) {
        rearmed = armRxDescriptor(fresh, newHandle, newData);
      } else {
        XEmacPs_BdRingUnAlloc(&mac_.RxBdRing, 1, fresh);
      }
    }
    if (!rearmed) release_(newHandle);

    uint32_t address = 0;
    busAddress(data, address);
    // Never past the buffer: the lines behind it belong to someone else's data.
    invalidateLines(address, std::min(frameLength, kRxBufferSize));
    // A frame must hold at least an Ethernet header, so the six destination bytes read below are
    // valid, and must not exceed the 1536 bytes of the buffer.
    const bool fits = frameLength >= XEMACPS_HDR_SIZE && frameLength <= kRxBufferSize && data;
    bool wanted = fits;
    if (fits) {
      idleRxPolls_ = 0;
      static const eth::eth_addr broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      eth::eth_addr destination;
      std::memcpy(destination.data(), data, destination.size());
      // The lowest bit of the first address byte marks a group address. Unicast and broadcast
      // frames pass without asking the filter; a frame to 01:00:5E:00:00:01, for example, is kept
      // only if the filter contains that address.
      if (filter_ && (destination[0] & 1) && destination != broadcast) wanted = filter_->contains(destination);
    }
    if (wanted) {
      length = frameLength;
      return static_cast<int>(frameLength);
    }
    // A rejected frame's buffer goes back to its owner here, so a result of 0 leaves the caller
    // nothing to release.
    if (handle) release_(handle);
    handle = nullptr;
    data = nullptr;
    counters_[cRxDiscarded].fetch_add(1, std::memory_order_relaxed);
  }
  checkReceiverStall();
  return result;
}

void EthLink::checkReceiverStall() {
  // Eleven empty polls without an accepted frame in between trigger one look at the receive
  // status. The count then restarts, so on a quiet link the register is read once in eleven polls
  // instead of each time.
  if (idleRxPolls_ <= 10) return;
  const UINTPTR base = mac_.Config.BaseAddress;
  const uint32_t status = XEmacPs_ReadReg(base, XEMACPS_RXSR_OFFSET);
  if (status & 0xD) {
    cc::syslog::consoleLogger().log4() << "Reset " << name_ << " RX - possible lock-up " << status;
    // Clears the latched status, then switches the receiver off and on again. Both writes start
    // from the same control value, so the other control bits, such as transmit enable, are
    // preserved.
    XEmacPs_WriteReg(base, XEMACPS_RXSR_OFFSET, status);
    const uint32_t ctrl = XEmacPs_ReadReg(base, XEMACPS_NWCTRL_OFFSET);
    XEmacPs_WriteReg(base, XEMACPS_NWCTRL_OFFSET, ctrl & ~XEMACPS_NWCTRL_RXEN_MASK);
    barrier();
    XEmacPs_WriteReg(base, XEMACPS_NWCTRL_OFFSET, ctrl | XEMACPS_NWCTRL_RXEN_MASK);
  }
  idleRxPolls_ = 0;
}

// ---- multicast ----

bool EthLink::enableMulticastGroup(const eth::eth_addr& address) { return filter_ && filter_->enable(address); }

bool EthLink::disableMulticastGroup(const eth::eth_addr& address) { return filter_ && filter_->disable(address); }

// ---- counters ----

uint64_t EthLink::take(Counter c) {
  const HwSource& source = kSources[c];
  // Reading a statistics register also resets it, so the amount read must be added to the running
  // total at once or it is lost. With a total of 1000 and 24 in the register, this returns 1024,
  // and so does a second call with no new traffic. For the wide counters the high word is shifted
  // up by 32 bits.
  if (source.offset != 0) {
    const UINTPTR base = mac_.Config.BaseAddress;
    uint64_t add = XEmacPs_ReadReg(base, source.offset);
    if (source.wide) add |= uint64_t{XEmacPs_ReadReg(base, source.offset + 4)} << 32;
    if (add != 0) return counters_[c].fetch_add(add, std::memory_order_relaxed) + add;
  }
  return counters_[c].load(std::memory_order_relaxed);
}

// Several keys can draw on the same counter without taking from each other, because take keeps the
// totals. Unicast has no register here and is the remainder: of 100 frames with 10 broadcast and 5
// multicast, 85 are unicast. An unlisted key sets known to false.
uint64_t EthLink::hardwareCount(diagnostic key, bool& known) {
  known = true;
  auto sum = [this](std::initializer_list<Counter> list) {
    uint64_t total = 0;
    for (Counter c : list) total += take(c);
    return total;
  };
  switch (key) {
    case diagnostic::rxOctets: return take(cRxOctets);
    case diagnostic::rxUnicastPackets: {
      const uint64_t all = take(cRxFrames);
      return all - take(cRxBroadcast) - take(cRxMulticast);
    }
    case diagnostic::rxMulticastPackets: return take(cRxMulticast);
    case diagnostic::rxBroadcastPackets: return take(cRxBroadcast);
    case diagnostic::rxNonnicastPackets: return sum({cRxBroadcast, cRxMulticast});
    case diagnostic::rxAllPackets: return take(cRxFrames);
    case diagnostic::rxDiscardedPackets: return take(cRxDiscarded);
    case diagnostic::rxErrors:
      return sum({cRxUndersize, cRxOversize, cRxJabber, cRxFcs, cRxLength, cRxSymbol, cRxAlignment, cRxResource,
                  cRxOverrun, cRxIpChecksum, cRxTcpChecksum, cRxUdpChecksum});
    case diagnostic::rxInternalErrors:
      return sum({cRxUndersize, cRxJabber, cRxLength, cRxSymbol, cRxResource, cRxOverrun});
    case diagnostic::rxAlignmentErrors: return take(cRxAlignment);
    case diagnostic::rxFcsErrors: return take(cRxFcs);
    case diagnostic::rxOversizeErrors: return take(cRxOversize);
    case diagnostic::rxSymbolErrors: return take(cRxSymbol);
    case diagnostic::txOctets: return take(cTxOctets);
    case diagnostic::txUnicastPackets: {
      const uint64_t all = take(cTxFrames);
      return all - take(cTxBroadcast) - take(cTxMulticast);
    }
    case diagnostic::txMulticastPackets: return take(cTxMulticast);
    case diagnostic::txBroadcastPackets: return take(cTxBroadcast);
    case diagnostic::txNonunicastPackets: return sum({cTxBroadcast, cTxMulticast});
    case diagnostic::txAllPackets: return take(cTxFrames);
    case diagnostic::txDiscardedPackets: return take(cTxDiscarded);
    case diagnostic::txErrors: return sum({cTxUnderrun, cTxExcessive, cTxLate});
    case diagnostic::txInternalErrors: return take(cTxUnderrun);
    case diagnostic::txDeferred: return take(cTxDeferred);
    case diagnostic::txSingleCollision: return take(cTxSingle);
    case diagnostic::txMultiCollisions: return take(cTxMulti);
    case diagnostic::txLateCollisions: return take(cTxLate);
    case diagnostic::txExcessiveCollisions: return take(cTxExcessive);
    case diagnostic::txCarriersenseErrors: return take(cTxCarrierSense);
    case diagnostic::reserved28:
    case diagnostic::reserved29: return 1;
    case diagnostic::mdioReadErrors: return mdioReadErrors_.load(std::memory_order_relaxed);
    case diagnostic::mdioWriteErrors: return mdioWriteErrors_.load(std::memory_order_relaxed);
  }
  known = false;
  return 0;
}

bool EthLink::getDiagnosticCounter(diagnostic key, uint64_t* value) { return getPortDiagnostic(key, 0, value); }

bool EthLink::getPortDiagnostic(diagnostic key, eth::PortNumber port, uint64_t* value) {
  if (!value || port > 2) return false;
  std::atomic<uint64_t>* increments = common_->block(port);
  if (port == 2) {
    // A port behind a switch: only its made-up part is known here.
    if (increments && static_cast<unsigned>(key) < EthLinkCommon::kIncrementsPerPort) {
      *value += increments[key].load(std::memory_order_relaxed);
    }
    return false;
  }
  bool known = false;
  // The increment is added only to the result, never to the stored total. Resetting it through
  // simulate therefore brings back the real count.
  const uint64_t count = hardwareCount(key, known);
  if (!known) return false;
  *value = count + increments[key].load(std::memory_order_relaxed);
  return true;
}

// ---- factory ----

bool EthLink::initialiseMac() {
  // The driver instance lives inside the link, and the other methods take the register base from
  // it, so this must succeed before the link is used.
  config_ = XEmacPs_LookupConfig(XPAR_XEMACPS_0_DEVICE_ID);
  return config_ && XEmacPs_CfgInitialize(&mac_, config_, config_->BaseAddress) == XST_SUCCESS;
}

std::shared_ptr<IEthLink> EthLinkFactory::getEthLink(const std::string& name) {
  if (name != "X0") throw std::invalid_argument("Unknown Ethernet Interface");
  // Owned by hand until the EthLink exists: both catch blocks delete it, and afterwards the link's
  // destructor does. The command holds it as a plain pointer, which works because common also owns
  // the command and its registration, and its members are destroyed in reverse order, registration
  // first and the increments later.
  auto* common = new EthLinkCommon(1);
  // Without a command registry the link is made all the same, just without its shell command.
  if (cc::shell::ICommandRegistry* registry = cc::shell::CommandRegistry::get()) {
    try {
      common->command = std::make_shared<EthLinkCmd>(
          [common](uint8_t op, uint8_t key, uint8_t port, uint64_t value) {
            return common->simulate(op, key, port, value);
          },
          false);
      common->registration = registry->registerCommand("ethLink " + name, common->command);
    } catch (...) {
      delete common;
      throw;
    }
  }
  std::shared_ptr<EthLink> link;
  try {
    link = std::make_shared<EthLink>(name, common);
  } catch (...) {
    delete common;
    throw;
  }
  link->setFilter(std::make_unique<eth::EthFilter>(link->mac()));
  // On failure the shared pointer destroys the link, which also frees common, so nothing needs to
  // be deleted here.
  if (!link->initialiseMac()) {
    throw std::runtime_error("XEmacPs_CfgInitialize failed to intialize");
  }
  return link;
}

}  // namespace cal
