/*
 * Operates the Gigabit Ethernet MAC through its registers and keeps the matching driver state in
 * an XEmacPs instance. XEmacPs_CfgInitialize() marks the instance ready and resets the MAC; the
 * other instance calls do nothing, or return an error or zero, until then. Options and MAC
 * addresses can be changed only while the MAC is stopped, so they are set between reset and
 * XEmacPs_Start(). The transmitter and receiver options are merely recorded at first, and starting
 * turns them into enable bits. PHY access goes over MDIO by polling and does not need a started
 * MAC.
 */
#include "xemacps.h"

#include <cstring>

#ifndef XIL_COMPONENT_IS_READY
#define XIL_COMPONENT_IS_READY 0x11111111U
#endif

namespace {

XEmacPs_Config configTable[2] = {{XPAR_XEMACPS_0_DEVICE_ID, XPAR_XEMACPS_0_BASEADDR, 0},
                                 {XPAR_XEMACPS_1_DEVICE_ID, XPAR_XEMACPS_1_BASEADDR, 0}};

// The MDIO port finishes a frame in about 26 us at 2.5 MHz; polls are generous beyond that.
constexpr unsigned kMdioPolls = 100000;

// Comparing with a fixed pattern rather than testing for nonzero makes it unlikely that an
// uninitialised instance passes.
bool ready(const XEmacPs* e) { return e && e->IsReady == XIL_COMPONENT_IS_READY; }

u32 rd(const XEmacPs* e, u32 offset) { return XEmacPs_ReadReg(e->Config.BaseAddress, offset); }
void wr(const XEmacPs* e, u32 offset, u32 v) { XEmacPs_WriteReg(e->Config.BaseAddress, offset, v); }
void setBits(const XEmacPs* e, u32 offset, u32 mask, bool on) {
  const u32 v = rd(e, offset);
  wr(e, offset, on ? (v | mask) : (v & ~mask));
}

// Bounded polling: a port that never goes idle yields false after kMdioPolls reads instead of
// hanging the caller.
bool mdioIdle(const XEmacPs* e) {
  for (unsigned i = 0; i < kMdioPolls; ++i) {
    if (rd(e, XEMACPS_NWSR_OFFSET) & XEMACPS_NWSR_MDIOIDLE_MASK) return true;
  }
  return false;
}

// Network configuration and DMA bits of each option; the enables live in network control.
struct OptionBits {
  u32 option;
  u32 offset;
  u32 mask;
  // False for bits that disable a feature: turning the broadcast option on clears BCASTDI, turning
  // it off sets it.
  bool setWhenOn;
};
const OptionBits kOptionBits[] = {
    {XEMACPS_PROMISC_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_COPYALLEN_MASK, true},
    {XEMACPS_FRAME1536_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_1536RXEN_MASK, true},
    {XEMACPS_FLOW_CONTROL_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_PAUSEEN_MASK, true},
    {XEMACPS_FCS_STRIP_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_FCSREM_MASK, true},
    {XEMACPS_LENTYPE_ERR_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_LENERRDSCRD_MASK, true},
    {XEMACPS_BROADCAST_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_BCASTDI_MASK, false},
    {XEMACPS_MULTICAST_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_MCASTHASHEN_MASK, true},
    {XEMACPS_RX_CHKSUM_ENABLE_OPTION, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_RXCHKSUMEN_MASK, true},
    {XEMACPS_TX_CHKSUM_ENABLE_OPTION, XEMACPS_DMACR_OFFSET, XEMACPS_DMACR_TCPCKSUM_MASK, true},
    {XEMACPS_TRANSMITTER_ENABLE_OPTION, XEMACPS_NWCTRL_OFFSET, XEMACPS_NWCTRL_TXEN_MASK, true},
    {XEMACPS_RECEIVER_ENABLE_OPTION, XEMACPS_NWCTRL_OFFSET, XEMACPS_NWCTRL_RXEN_MASK, true},
};

// Applies the options in the mask and leaves the others as they are. A started MAC is refused
// before any register or field changes.
s32 changeOptions(XEmacPs* e, u32 options, bool on) {
  if (!ready(e)) return XST_INVALID_PARAM;
  if (e->IsStarted) return XST_DEVICE_IS_STARTED;
  for (const OptionBits& b : kOptionBits) {
    if (!(options & b.option)) continue;
    // The enables are only noted here: the MAC is switched on by start.
    if (b.offset != XEMACPS_NWCTRL_OFFSET) setBits(e, b.offset, b.mask, on == b.setWhenOn);
  }
  // Without the 1536 option the limit is 1500 + 14 + 4 = 1518 bytes: payload, header and trailer.
  if (options & XEMACPS_FRAME1536_OPTION) e->MaxFrameSize = on ? 1536U : XEMACPS_MTU + XEMACPS_HDR_SIZE + XEMACPS_TRL_SIZE;
  e->Options = on ? (e->Options | options) : (e->Options & ~options);
  return XST_SUCCESS;
}

}  // namespace

extern "C" {

XEmacPs_Config* XEmacPs_LookupConfig(u16 DeviceId) {
  for (auto& c : configTable) {
    if (c.DeviceId == DeviceId) return &c;
  }
  return nullptr;
}

// The instance is zeroed, so earlier ring state and options are lost. IsReady must be set before
// XEmacPs_Reset(), which ignores an instance that is not ready.
s32 XEmacPs_CfgInitialize(XEmacPs* InstancePtr, const XEmacPs_Config* CfgPtr, UINTPTR EffectiveAddress) {
  if (!InstancePtr || !CfgPtr || EffectiveAddress == 0) return XST_INVALID_PARAM;
  std::memset(InstancePtr, 0, sizeof *InstancePtr);
  InstancePtr->Config = *CfgPtr;
  InstancePtr->Config.BaseAddress = EffectiveAddress;
  InstancePtr->MaxMtuSize = XEMACPS_MTU;
  InstancePtr->MaxFrameSize = XEMACPS_MTU + XEMACPS_HDR_SIZE + XEMACPS_TRL_SIZE;
  InstancePtr->IsReady = XIL_COMPONENT_IS_READY;
  // The revision is the low 12 bits of the upper half-word: a module ID of 0x00020118 gives 2.
  InstancePtr->Version = (rd(InstancePtr, XEMACPS_MODULE_ID_OFFSET) >> 16) & 0xFFFU;
  XEmacPs_Reset(InstancePtr);
  return XST_SUCCESS;
}

// Returns the MAC to a stopped state with default options. MAC addresses, hash filters and queue
// pointers become zero, the speed bits fall back to 10 Mbit/s and the MDIO divisor to 32, so
// callers must set all of these again.
void XEmacPs_Reset(XEmacPs* InstancePtr) {
  if (!ready(InstancePtr)) return;
  XEmacPs_Stop(InstancePtr);
  XEmacPs* e = InstancePtr;
  // The statistics clear bit is written once and then dropped, while the MDIO port stays enabled.
  wr(e, XEMACPS_NWCTRL_OFFSET, XEMACPS_NWCTRL_MDEN_MASK | XEMACPS_NWCTRL_STATCLR_MASK);
  wr(e, XEMACPS_NWCTRL_OFFSET, XEMACPS_NWCTRL_MDEN_MASK);
  // Full duplex, FCS stripped, MDC at the reset divisor.
  wr(e, XEMACPS_NWCFG_OFFSET, XEMACPS_NWCFG_FDEN_MASK | (MDC_DIV_32 << XEMACPS_NWCFG_MDC_SHIFT_MASK));
  // Receive buffers of 1536 bytes (units of 64), 4-beat bursts until told otherwise.
  wr(e, XEMACPS_DMACR_OFFSET, ((1536U / 64U) << XEMACPS_DMACR_RXBUF_SHIFT) | 0x4U);
  wr(e, XEMACPS_TXSR_OFFSET, 0xFFFFFFFFU);
  wr(e, XEMACPS_RXSR_OFFSET, 0xFFFFFFFFU);
  wr(e, XEMACPS_IDR_OFFSET, XEMACPS_IXR_ALL_MASK);
  (void)rd(e, XEMACPS_ISR_OFFSET);
  wr(e, XEMACPS_RXQBASE_OFFSET, 0);
  wr(e, XEMACPS_TXQBASE_OFFSET, 0);
  wr(e, XEMACPS_HASHL_OFFSET, 0);
  wr(e, XEMACPS_HASHH_OFFSET, 0);
  // Each of the four address filters takes two registers, so the pairs lie 8 bytes apart.
  for (u32 i = 0; i < 4; ++i) {
    wr(e, XEMACPS_LADDR1L_OFFSET + 8 * i, 0);
    wr(e, XEMACPS_LADDR1H_OFFSET + 8 * i, 0);
  }
  // Starting from zero leaves exactly the default options set. The call below is accepted because
  // XEmacPs_Stop() has already cleared IsStarted.
  e->Options = 0;
  (void)changeOptions(e, XEMACPS_DEFAULT_OPTIONS, true);
}

void XEmacPs_Start(XEmacPs* InstancePtr) {
  if (!ready(InstancePtr)) return;
  XEmacPs* e = InstancePtr;
  // On revision 2 the queue registers are loaded from the rings, so the rings must be created
  // first. On other revisions they keep what XEmacPs_SetQueuePtr() wrote.
  if (e->Version == 2) {
    wr(e, XEMACPS_RXQBASE_OFFSET, static_cast<u32>(e->RxBdRing.BaseBdAddr));
    wr(e, XEMACPS_TXQBASE_OFFSET, static_cast<u32>(e->TxBdRing.BaseBdAddr));
  }
  // Old status is cleared by writing ones before the enables go on, so that bits seen later belong
  // to this run.
  wr(e, XEMACPS_TXSR_OFFSET, 0xFFFFFFFFU);
  wr(e, XEMACPS_RXSR_OFFSET, 0xFFFFFFFFU);
  u32 ctrl = rd(e, XEMACPS_NWCTRL_OFFSET) | XEMACPS_NWCTRL_MDEN_MASK;
  if (e->Options & XEMACPS_TRANSMITTER_ENABLE_OPTION) ctrl |= XEMACPS_NWCTRL_TXEN_MASK;
  if (e->Options & XEMACPS_RECEIVER_ENABLE_OPTION) ctrl |= XEMACPS_NWCTRL_RXEN_MASK;
  wr(e, XEMACPS_NWCTRL_OFFSET, ctrl);
  e->RxBdRing.RunState = XEMACPS_DMA_SG_IS_STARTED;
  e->TxBdRing.RunState = XEMACPS_DMA_SG_IS_STARTED;
  e->IsStarted = XIL_COMPONENT_IS_READY;
}

// Interrupts are masked before traffic is switched off. The other control bits are kept, MDIO
// enable among them, so the PHY stays reachable. The ring contents and queue registers are not
// touched.
void XEmacPs_Stop(XEmacPs* InstancePtr) {
  if (!ready(InstancePtr)) return;
  XEmacPs* e = InstancePtr;
  wr(e, XEMACPS_IDR_OFFSET, XEMACPS_IXR_ALL_MASK);
  const u32 ctrl = rd(e, XEMACPS_NWCTRL_OFFSET) & ~(XEMACPS_NWCTRL_RXEN_MASK | XEMACPS_NWCTRL_TXEN_MASK);
  wr(e, XEMACPS_NWCTRL_OFFSET, ctrl);
  wr(e, XEMACPS_TXSR_OFFSET, 0xFFFFFFFFU);
  wr(e, XEMACPS_RXSR_OFFSET, 0xFFFFFFFFU);
  e->RxBdRing.RunState = XEMACPS_DMA_SG_IS_STOPPED;
  e->TxBdRing.RunState = XEMACPS_DMA_SG_IS_STOPPED;
  e->IsStarted = 0;
}

s32 XEmacPs_SetMacAddress(XEmacPs* InstancePtr, void* AddressPtr, u8 Index) {
  if (!ready(InstancePtr) || !AddressPtr || Index < 1 || Index > 4) return XST_INVALID_PARAM;
  if (InstancePtr->IsStarted) return XST_DEVICE_IS_STARTED;
  const u8* a = static_cast<const u8*>(AddressPtr);
  // Index runs from 1 to 4 and selects a register pair: Index 3 gives byte offset 16.
  const u32 slot = 8U * (Index - 1U);
  // Writing the bottom half disables the filter until the top half is written.
  wr(InstancePtr, XEMACPS_LADDR1L_OFFSET + slot, a[0] | a[1] << 8 | a[2] << 16 | static_cast<u32>(a[3]) << 24);
  // The first byte lands in the lowest bits: bytes 1, 2, 3, 4, 5, 6 give 0x04030201 in the bottom
  // register and 0x0605 in the top one.
  wr(InstancePtr, XEMACPS_LADDR1H_OFFSET + slot, a[4] | a[5] << 8);
  return XST_SUCCESS;
}

// Unpacks the register pair in the order XEmacPs_SetMacAddress() packs it. With a bad argument the
// buffer is left untouched, and the caller is not told.
void XEmacPs_GetMacAddress(XEmacPs* InstancePtr, void* AddressPtr, u8 Index) {
  if (!ready(InstancePtr) || !AddressPtr || Index < 1 || Index > 4) return;
  u8* a = static_cast<u8*>(AddressPtr);
  const u32 slot = 8U * (Index - 1U);
  const u32 lo = rd(InstancePtr, XEMACPS_LADDR1L_OFFSET + slot);
  const u32 hi = rd(InstancePtr, XEMACPS_LADDR1H_OFFSET + slot);
  for (int i = 0; i < 4; ++i) a[i] = static_cast<u8>(lo >> (8 * i));
  a[4] = static_cast<u8>(hi);
  a[5] = static_cast<u8>(hi >> 8);
}

s32 XEmacPs_SetOptions(XEmacPs* InstancePtr, u32 Options) { return changeOptions(InstancePtr, Options, true); }

s32 XEmacPs_ClearOptions(XEmacPs* InstancePtr, u32 Options) { return changeOptions(InstancePtr, Options, false); }

u32 XEmacPs_GetOptions(XEmacPs* InstancePtr) { return ready(InstancePtr) ? InstancePtr->Options : 0; }

// Replaces only the divisor field, so speed and option bits in the same register survive.
void XEmacPs_SetMdioDivisor(XEmacPs* InstancePtr, XEmacPs_MdcDiv Divisor) {
  if (!ready(InstancePtr) || Divisor > MDC_DIV_224) return;
  const u32 cfg = rd(InstancePtr, XEMACPS_NWCFG_OFFSET) & ~XEMACPS_NWCFG_MDCCLKDIV_MASK;
  wr(InstancePtr, XEMACPS_NWCFG_OFFSET, cfg | (static_cast<u32>(Divisor) << XEMACPS_NWCFG_MDC_SHIFT_MASK));
}

s32 XEmacPs_PhyRead(XEmacPs* InstancePtr, u32 PhyAddress, u32 RegisterNum, u16* PhyDataPtr) {
  if (!ready(InstancePtr) || !PhyDataPtr || PhyAddress > 31 || RegisterNum > 31) return XST_INVALID_PARAM;
  if (!(rd(InstancePtr, XEMACPS_NWSR_OFFSET) & XEMACPS_NWSR_MDIOIDLE_MASK)) return XST_EMAC_MII_BUSY;
  // Command, PHY and register number share one word: reading register 2 of PHY 1 writes
  // 0x608A0000.
  wr(InstancePtr, XEMACPS_PHYMNTNC_OFFSET,
     XEMACPS_PHYMNTNC_OP_MASK | XEMACPS_PHYMNTNC_OP_R_MASK | (PhyAddress << XEMACPS_PHYMNTNC_PHAD_SHFT_MSK) |
         (RegisterNum << XEMACPS_PHYMNTNC_PREG_SHFT_MSK));
  // The data field is valid only once the frame has finished; on a timeout *PhyDataPtr keeps its
  // old value.
  if (!mdioIdle(InstancePtr)) return XST_EMAC_MII_BUSY;
  *PhyDataPtr = static_cast<u16>(rd(InstancePtr, XEMACPS_PHYMNTNC_OFFSET) & XEMACPS_PHYMNTNC_DATA_MASK);
  return XST_SUCCESS;
}

// Success means that the frame was sent, not that the PHY accepted the value. After a timeout the
// write may still complete.
s32 XEmacPs_PhyWrite(XEmacPs* InstancePtr, u32 PhyAddress, u32 RegisterNum, u16 PhyData) {
  if (!ready(InstancePtr) || PhyAddress > 31 || RegisterNum > 31) return XST_INVALID_PARAM;
  if (!(rd(InstancePtr, XEMACPS_NWSR_OFFSET) & XEMACPS_NWSR_MDIOIDLE_MASK)) return XST_EMAC_MII_BUSY;
  wr(InstancePtr, XEMACPS_PHYMNTNC_OFFSET,
     XEMACPS_PHYMNTNC_OP_MASK | XEMACPS_PHYMNTNC_OP_W_MASK | (PhyAddress << XEMACPS_PHYMNTNC_PHAD_SHFT_MSK) |
         (RegisterNum << XEMACPS_PHYMNTNC_PREG_SHFT_MSK) | PhyData);
  return mdioIdle(InstancePtr) ? XST_SUCCESS : XST_EMAC_MII_BUSY;
}

// Both speed bits are cleared first, since neither set means 10 Mbit/s and a leftover bit would
// select the wrong speed. Other speeds are ignored.
void XEmacPs_SetOperatingSpeed(XEmacPs* InstancePtr, u16 Speed) {
  if (!ready(InstancePtr) || (Speed != 10 && Speed != 100 && Speed != 1000)) return;
  u32 cfg = rd(InstancePtr, XEMACPS_NWCFG_OFFSET) & ~(XEMACPS_NWCFG_100_MASK | XEMACPS_NWCFG_1000_MASK);
  if (Speed == 100) cfg |= XEMACPS_NWCFG_100_MASK;
  if (Speed == 1000) cfg |= XEMACPS_NWCFG_1000_MASK;
  wr(InstancePtr, XEMACPS_NWCFG_OFFSET, cfg);
}

// Reports the configured speed, not the one the PHY negotiated; 0 means that the instance is not
// ready.
u16 XEmacPs_GetOperatingSpeed(XEmacPs* InstancePtr) {
  if (!ready(InstancePtr)) return 0;
  const u32 cfg = rd(InstancePtr, XEMACPS_NWCFG_OFFSET);
  if (cfg & XEMACPS_NWCFG_1000_MASK) return 1000;
  return (cfg & XEMACPS_NWCFG_100_MASK) ? 100 : 10;
}

// For sending, any nonzero QueueNum selects queue 1. Every other Direction counts as receive,
// where only queue 0 is written. The two low address bits are dropped, so the descriptor list must
// be at least 4-byte aligned.
void XEmacPs_SetQueuePtr(XEmacPs* InstancePtr, UINTPTR QPtr, u8 QueueNum, u16 Direction) {
  if (!ready(InstancePtr)) return;
  if (Direction == XEMACPS_SEND) {
    wr(InstancePtr, QueueNum == 0 ? XEMACPS_TXQBASE_OFFSET : XEMACPS_TXQ1BASE_OFFSET, static_cast<u32>(QPtr) & ~3U);
  } else if (QueueNum == 0) {
    wr(InstancePtr, XEMACPS_RXQBASE_OFFSET, static_cast<u32>(QPtr) & ~3U);
  }
}

}  // extern "C"
