// Gigabit Ethernet MAC: configuration, MAC address, options, MDIO, speed, queue pointers, start and
// stop, and the descriptor-ring bookkeeping (free, pre-work, hardware and post-work groups).
#pragma once

#include "xil_io.h"
#include "xil_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XPAR_XEMACPS_0_DEVICE_ID 0U
#define XPAR_XEMACPS_0_BASEADDR 0xE000B000U
#define XPAR_XEMACPS_1_DEVICE_ID 1U
#define XPAR_XEMACPS_1_BASEADDR 0xE000C000U

#define XST_DEVICE_IS_STARTED 5L
#define XST_INVALID_PARAM 15L
#define XST_DMA_SG_LIST_EMPTY 515L
#define XST_DMA_SG_NO_LIST 523L
#define XST_DMA_SG_IS_STARTED 525L
#define XST_EMAC_MII_BUSY 1003L

// Register offsets.
#define XEMACPS_NWCTRL_OFFSET 0x00000000U
#define XEMACPS_NWCFG_OFFSET 0x00000004U
#define XEMACPS_NWSR_OFFSET 0x00000008U
#define XEMACPS_DMACR_OFFSET 0x00000010U
#define XEMACPS_TXSR_OFFSET 0x00000014U
#define XEMACPS_RXQBASE_OFFSET 0x00000018U
#define XEMACPS_TXQBASE_OFFSET 0x0000001CU
#define XEMACPS_RXSR_OFFSET 0x00000020U
#define XEMACPS_ISR_OFFSET 0x00000024U
#define XEMACPS_IDR_OFFSET 0x0000002CU
#define XEMACPS_PHYMNTNC_OFFSET 0x00000034U
#define XEMACPS_HASHL_OFFSET 0x00000080U
#define XEMACPS_HASHH_OFFSET 0x00000084U
#define XEMACPS_LADDR1L_OFFSET 0x00000088U
#define XEMACPS_LADDR1H_OFFSET 0x0000008CU
#define XEMACPS_MODULE_ID_OFFSET 0x000000FCU
#define XEMACPS_TXQ1BASE_OFFSET 0x00000440U

// Network control.
#define XEMACPS_NWCTRL_RXEN_MASK 0x00000004U
#define XEMACPS_NWCTRL_TXEN_MASK 0x00000008U
#define XEMACPS_NWCTRL_MDEN_MASK 0x00000010U
#define XEMACPS_NWCTRL_STATCLR_MASK 0x00000020U
#define XEMACPS_NWCTRL_STARTTX_MASK 0x00000200U
#define XEMACPS_NWCTRL_HALTTX_MASK 0x00000400U

// Network configuration.
#define XEMACPS_NWCFG_100_MASK 0x00000001U
#define XEMACPS_NWCFG_FDEN_MASK 0x00000002U
#define XEMACPS_NWCFG_COPYALLEN_MASK 0x00000010U
#define XEMACPS_NWCFG_BCASTDI_MASK 0x00000020U
#define XEMACPS_NWCFG_MCASTHASHEN_MASK 0x00000040U
#define XEMACPS_NWCFG_1536RXEN_MASK 0x00000100U
#define XEMACPS_NWCFG_1000_MASK 0x00000400U
#define XEMACPS_NWCFG_PAUSEEN_MASK 0x00002000U
#define XEMACPS_NWCFG_LENERRDSCRD_MASK 0x00010000U
#define XEMACPS_NWCFG_FCSREM_MASK 0x00020000U
#define XEMACPS_NWCFG_MDCCLKDIV_MASK 0x001C0000U
// A bit position rather than a mask: MDC_DIV_32 has the value 2, and 2 << 18 gives 0x00080000,
// inside the divisor field.
#define XEMACPS_NWCFG_MDC_SHIFT_MASK 18U
#define XEMACPS_NWCFG_RXCHKSUMEN_MASK 0x01000000U

#define XEMACPS_DMACR_TCPCKSUM_MASK 0x00000800U
#define XEMACPS_DMACR_BLENGTH_MASK 0x0000001FU
#define XEMACPS_DMACR_INCR16_AHB_BURST 0x00000010U
// The receive buffer size is held in units of 64 bytes: 1536 / 64 = 24, stored as 0x00180000.
#define XEMACPS_DMACR_RXBUF_MASK 0x00FF0000U
#define XEMACPS_DMACR_RXBUF_SHIFT 16U

#define XEMACPS_NWSR_MDIOIDLE_MASK 0x00000004U
#define XEMACPS_TXSR_TXGO_MASK 0x00000008U
#define XEMACPS_RXSR_FRAMERX_MASK 0x00000002U

#define XEMACPS_PHYMNTNC_OP_MASK 0x40020000U  // clause 22 start and the must-be-10 bits
// A PHY command combines XEMACPS_PHYMNTNC_OP_MASK with either this read code or the write code
// below, never both.
#define XEMACPS_PHYMNTNC_OP_R_MASK 0x20000000U
#define XEMACPS_PHYMNTNC_OP_W_MASK 0x10000000U
#define XEMACPS_PHYMNTNC_ADDR_MASK 0x0F800000U
#define XEMACPS_PHYMNTNC_REG_MASK 0x007C0000U
// This and the next value are shift counts: they place the PHY and register numbers in the fields
// of the two masks above.
#define XEMACPS_PHYMNTNC_PHAD_SHFT_MSK 23U
#define XEMACPS_PHYMNTNC_PREG_SHFT_MSK 18U
#define XEMACPS_PHYMNTNC_DATA_MASK 0x0000FFFFU

#define XEMACPS_IXR_ALL_MASK 0x00007FFFU

// Descriptor words.
#define XEMACPS_BD_ADDR_OFFSET 0x00000000U
#define XEMACPS_BD_STAT_OFFSET 0x00000004U
// Ownership of a receive descriptor: the MAC sets the bit when it has filled the buffer, and
// software clears it to hand the buffer back.
#define XEMACPS_RXBUF_NEW_MASK 0x00000001U
// Marks the last descriptor of the ring, after which the MAC returns to the first. For receive it
// sits in the address word, for transmit in the status word.
#define XEMACPS_RXBUF_WRAP_MASK 0x00000002U
// The two low bits of the address word carry flags, so a receive buffer must be 4-byte aligned.
#define XEMACPS_RXBUF_ADD_MASK 0xFFFFFFFCU
#define XEMACPS_RXBUF_EOF_MASK 0x00008000U
#define XEMACPS_RXBUF_SOF_MASK 0x00004000U
#define XEMACPS_RXBUF_LEN_MASK 0x00001FFFU
// The MAC sends a descriptor only while this bit is clear and sets it when done, so software
// should clear it last, once the rest of the descriptor is filled in.
#define XEMACPS_TXBUF_USED_MASK 0x80000000U
#define XEMACPS_TXBUF_WRAP_MASK 0x40000000U
#define XEMACPS_TXBUF_LAST_MASK 0x00008000U
#define XEMACPS_TXBUF_LEN_MASK 0x00003FFFU

// Options.
#define XEMACPS_PROMISC_OPTION 0x00000001U
#define XEMACPS_FRAME1536_OPTION 0x00000002U
#define XEMACPS_FLOW_CONTROL_OPTION 0x00000010U
#define XEMACPS_FCS_STRIP_OPTION 0x00000020U
#define XEMACPS_LENTYPE_ERR_OPTION 0x00000080U
#define XEMACPS_TRANSMITTER_ENABLE_OPTION 0x00000100U
#define XEMACPS_RECEIVER_ENABLE_OPTION 0x00000200U
#define XEMACPS_BROADCAST_OPTION 0x00000400U
#define XEMACPS_MULTICAST_OPTION 0x00000800U
#define XEMACPS_RX_CHKSUM_ENABLE_OPTION 0x00001000U
#define XEMACPS_TX_CHKSUM_ENABLE_OPTION 0x00002000U
// Applied by XEmacPs_Reset(). Promiscuous mode, 1536-byte frames and multicast hashing are left
// out and have to be asked for.
#define XEMACPS_DEFAULT_OPTIONS                                                                      \
  (XEMACPS_FLOW_CONTROL_OPTION | XEMACPS_FCS_STRIP_OPTION | XEMACPS_BROADCAST_OPTION |            \
   XEMACPS_LENTYPE_ERR_OPTION | XEMACPS_TRANSMITTER_ENABLE_OPTION | XEMACPS_RECEIVER_ENABLE_OPTION | \
   XEMACPS_RX_CHKSUM_ENABLE_OPTION | XEMACPS_TX_CHKSUM_ENABLE_OPTION)

#define XEMACPS_SEND 1U
#define XEMACPS_RECV 2U
#define XEMACPS_MTU 1500U
#define XEMACPS_HDR_SIZE 14U
#define XEMACPS_TRL_SIZE 4U
#define XEMACPS_DMABD_MINIMUM_ALIGNMENT 8U
#define XEMACPS_BD_NUM_WORDS 2U

// The values go straight into the three-bit divisor field, so the order matters.
// XEmacPs_SetMdioDivisor() rejects anything above MDC_DIV_224.
typedef enum {
  MDC_DIV_8 = 0U,
  MDC_DIV_16,
  MDC_DIV_32,
  MDC_DIV_48,
  MDC_DIV_64,
  MDC_DIV_96,
  MDC_DIV_128,
  MDC_DIV_224
} XEmacPs_MdcDiv;

// Two 32-bit words: the buffer address at offset 0, then status and length at offset 4.
typedef u32 XEmacPs_Bd[XEMACPS_BD_NUM_WORDS];

typedef struct {
  u16 DeviceId;
  UINTPTR BaseAddress;
  u8 IsCacheCoherent;
} XEmacPs_Config;

// Bookkeeping for one descriptor ring. Descriptors pass from free to pre-work, hardware and
// post-work and back to free, with a head pointer and a count for each group.
typedef struct {
  UINTPTR PhysBaseAddr;
  // On revision 2, XEmacPs_Start() writes the low 32 bits of this address to the queue base
  // register.
  UINTPTR BaseBdAddr;
  UINTPTR HighBdAddr;
  u32 Length;
  // Holds XEMACPS_DMA_SG_IS_STARTED or XEMACPS_DMA_SG_IS_STOPPED. Started is 0, so a merely zeroed
  // ring reads as started until XEmacPs_Stop() runs.
  u32 RunState;
  u32 Separation;
  XEmacPs_Bd* FreeHead;
  XEmacPs_Bd* PreHead;
  XEmacPs_Bd* HwHead;
  XEmacPs_Bd* HwTail;
  XEmacPs_Bd* PostHead;
  XEmacPs_Bd* BdaRestart;
  u32 HwCnt;
  u32 PreCnt;
  u32 FreeCnt;
  u32 PostCnt;
  u32 AllCnt;
} XEmacPs_BdRing;

typedef struct {
  XEmacPs_Config Config;
  // Nonzero between start and stop; while it is set, option and MAC address changes return
  // XST_DEVICE_IS_STARTED.
  u32 IsStarted;
  u32 IsReady;
  // The options as requested. The transmitter and receiver enables may be set here while the
  // hardware is still off.
  u32 Options;
  XEmacPs_BdRing TxBdRing;
  XEmacPs_BdRing RxBdRing;
  u32 Version;  // module revision, bits 16..27 of the module ID register
  u32 MaxMtuSize;
  // 1518 bytes by default, or 1536 while XEMACPS_FRAME1536_OPTION is on.
  u32 MaxFrameSize;
} XEmacPs;

#define XEMACPS_DMA_SG_IS_STARTED 0U
#define XEMACPS_DMA_SG_IS_STOPPED 1U

#define XEmacPs_ReadReg(BaseAddress, RegOffset) Xil_In32((BaseAddress) + (u32)(RegOffset))
#define XEmacPs_WriteReg(BaseAddress, RegOffset, Data) Xil_Out32((BaseAddress) + (u32)(RegOffset), (u32)(Data))

// Yields the ring itself, not a pointer, so callers take its address to pass it to the ring
// functions.
#define XEmacPs_GetTxRing(InstancePtr) ((InstancePtr)->TxBdRing)
#define XEmacPs_GetRxRing(InstancePtr) ((InstancePtr)->RxBdRing)

// The volatile access keeps the compiler from caching or dropping reads of words that the MAC
// changes. It does no cache maintenance.
#define XEmacPs_BdRead(BdPtr, Offset) (*(volatile u32*)((UINTPTR)(BdPtr) + (u32)(Offset)))
#define XEmacPs_BdWrite(BdPtr, Offset, Data) (*(volatile u32*)((UINTPTR)(BdPtr) + (u32)(Offset)) = (u32)(Data))

#define XEmacPs_BdRingGetFreeCnt(RingPtr) ((RingPtr)->FreeCnt)
// Rounds the descriptor size up to Alignment, a power of two, and divides: 4096 bytes hold 512
// descriptors at alignment 8 but 64 at alignment 64.
#define XEmacPs_BdRingCntCalc(Alignment, Bytes) (u32)((Bytes) / (((u32)sizeof(XEmacPs_Bd) + ((Alignment)-1U)) & ~((Alignment)-1U)))

// The descriptor after BdPtr in ring order.
XEmacPs_Bd* XEmacPs_BdRingNext(const XEmacPs_BdRing* RingPtr, const XEmacPs_Bd* BdPtr);
// The ring position (0..AllCnt-1) of a descriptor.
u32 XEmacPs_BdRingIndex(const XEmacPs_BdRing* RingPtr, const XEmacPs_Bd* BdPtr);

XEmacPs_Config* XEmacPs_LookupConfig(u16 DeviceId);
s32 XEmacPs_CfgInitialize(XEmacPs* InstancePtr, const XEmacPs_Config* CfgPtr, UINTPTR EffectiveAddress);
void XEmacPs_Start(XEmacPs* InstancePtr);
void XEmacPs_Stop(XEmacPs* InstancePtr);
void XEmacPs_Reset(XEmacPs* InstancePtr);
s32 XEmacPs_SetMacAddress(XEmacPs* InstancePtr, void* AddressPtr, u8 Index);
void XEmacPs_GetMacAddress(XEmacPs* InstancePtr, void* AddressPtr, u8 Index);
s32 XEmacPs_SetOptions(XEmacPs* InstancePtr, u32 Options);
s32 XEmacPs_ClearOptions(XEmacPs* InstancePtr, u32 Options);
u32 XEmacPs_GetOptions(XEmacPs* InstancePtr);
void XEmacPs_SetMdioDivisor(XEmacPs* InstancePtr, XEmacPs_MdcDiv Divisor);
s32 XEmacPs_PhyRead(XEmacPs* InstancePtr, u32 PhyAddress, u32 RegisterNum, u16* PhyDataPtr);
s32 XEmacPs_PhyWrite(XEmacPs* InstancePtr, u32 PhyAddress, u32 RegisterNum, u16 PhyData);
void XEmacPs_SetOperatingSpeed(XEmacPs* InstancePtr, u16 Speed);
u16 XEmacPs_GetOperatingSpeed(XEmacPs* InstancePtr);
void XEmacPs_SetQueuePtr(XEmacPs* InstancePtr, UINTPTR QPtr, u8 QueueNum, u16 Direction);

s32 XEmacPs_BdRingCreate(XEmacPs_BdRing* RingPtr, UINTPTR PhysAddr, UINTPTR VirtAddr, u32 Alignment, u32 BdCount);
s32 XEmacPs_BdRingClone(XEmacPs_BdRing* RingPtr, const XEmacPs_Bd* SrcBdPtr, u8 Direction);
// Descriptors are allocated, filled in, passed to hardware, collected after completion and then
// freed, in ring order. XEmacPs_BdRingUnAlloc() gives back ones that were allocated but not passed
// on.
s32 XEmacPs_BdRingAlloc(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd** BdSetPtr);
s32 XEmacPs_BdRingUnAlloc(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd* BdSetPtr);
s32 XEmacPs_BdRingToHw(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd* BdSetPtr);
s32 XEmacPs_BdRingFree(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd* BdSetPtr);
u32 XEmacPs_BdRingFromHwTx(XEmacPs_BdRing* RingPtr, u32 BdLimit, XEmacPs_Bd** BdSetPtr);
u32 XEmacPs_BdRingFromHwRx(XEmacPs_BdRing* RingPtr, u32 BdLimit, XEmacPs_Bd** BdSetPtr);

#ifdef __cplusplus
}
#endif
