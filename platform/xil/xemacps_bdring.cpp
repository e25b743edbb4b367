// Descriptor rings: every descriptor sits in exactly one group, and the groups follow each other in
// ring order: free -> pre-work (allocated) -> hardware -> post-work (completed) -> free.
#include <cstring>

#include "xemacps.h"

namespace {

// Steps n descriptors ahead by byte arithmetic and wraps at most once, so n must not exceed
// AllCnt. With 4 descriptors spaced 64 bytes apart from 0x1000, HighBdAddr is 0x10C0 and Length
// 0x100: index 3 plus 2 gives 0x1140, which becomes 0x1040, index 1.
XEmacPs_Bd* advance(const XEmacPs_BdRing* r, XEmacPs_Bd* bd, u32 n) {
  UINTPTR a = reinterpret_cast<UINTPTR>(bd) + static_cast<UINTPTR>(r->Separation) * n;
  // The second test catches a sum that overflows the address type; the unsigned subtraction of
  // Length then still lands inside the ring.
  if (a > r->HighBdAddr || a < reinterpret_cast<UINTPTR>(bd)) a -= r->Length;
  return reinterpret_cast<XEmacPs_Bd*>(a);
}

// XEmacPs_BdRingCreate leaves AllCnt at 1 or more, so a zeroed ring is turned away here. This also
// keeps the modulo in XEmacPs_BdRingUnAlloc from dividing by zero.
bool usable(const XEmacPs_BdRing* r) { return r && r->AllCnt > 0; }

// The verdict of a state callback on one descriptor: NotDone stops the scan, Done carries on
// within the frame, EndsFrame releases the frame's descriptors.
enum class Bd { NotDone, Done, EndsFrame };

// Moves the whole frames the MAC has finished from the hardware group to the post-work group.
template <class State>
u32 takeFromHw(XEmacPs_BdRing* r, u32 limit, XEmacPs_Bd** set, State state) {
  if (set) *set = nullptr;
  if (!usable(r) || !set || r->HwCnt == 0 || limit == 0) return 0;
  XEmacPs_Bd* bd = r->HwHead;
  // done counts descriptors of whole frames, partial those of the frame being scanned. With a
  // limit of 4 and finished frames of 3 and 2 descriptors, done ends at 3 and the fourth
  // descriptor stays for a later call. The limit must therefore cover the longest frame.
  u32 done = 0, partial = 0;
  const u32 count = limit < r->HwCnt ? limit : r->HwCnt;
  for (u32 seen = 0; seen < count; ++seen) {
    // partial is 0 exactly at the first descriptor of a frame, which is what the transmit callback
    // needs to know.
    const Bd s = state(bd, partial == 0);
    if (s == Bd::NotDone) break;
    ++partial;
    if (s == Bd::EndsFrame) {
      done += partial;
      partial = 0;
    }
    bd = XEmacPs_BdRingNext(r, bd);
  }
  *set = r->HwHead;
  // By now *set points at the hardware head even when nothing was taken, so callers must go by the
  // returned count.
  if (done == 0) return 0;
  // The taken descriptors lie directly behind the post-work group, so PostHead stays put and only
  // the counts and HwHead change.
  r->HwHead = advance(r, r->HwHead, done);
  r->HwCnt -= done;
  r->PostCnt += done;
  return done;
}

}  // namespace

extern "C" {

XEmacPs_Bd* XEmacPs_BdRingNext(const XEmacPs_BdRing* RingPtr, const XEmacPs_Bd* BdPtr) {
  const UINTPTR a = reinterpret_cast<UINTPTR>(BdPtr);
  return reinterpret_cast<XEmacPs_Bd*>(a >= RingPtr->HighBdAddr ? RingPtr->BaseBdAddr : a + RingPtr->Separation);
}

u32 XEmacPs_BdRingIndex(const XEmacPs_BdRing* RingPtr, const XEmacPs_Bd* BdPtr) {
  return static_cast<u32>((reinterpret_cast<UINTPTR>(BdPtr) - RingPtr->BaseBdAddr) / RingPtr->Separation);
}

// Lays the ring over memory owned by the caller, which must hold Separation * BdCount bytes and
// outlive the ring, since only addresses are stored. All descriptors start out free.
s32 XEmacPs_BdRingCreate(XEmacPs_BdRing* RingPtr, UINTPTR PhysAddr, UINTPTR VirtAddr, u32 Alignment, u32 BdCount) {
  if (!RingPtr || BdCount == 0) return XST_INVALID_PARAM;
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, but 48 & 47 is 32 and is
  // refused. The rounding mask below depends on this.
  if (Alignment < XEMACPS_DMABD_MINIMUM_ALIGNMENT || (Alignment & (Alignment - 1)) != 0) return XST_INVALID_PARAM;
  if ((VirtAddr % Alignment) != 0 || (PhysAddr % Alignment) != 0) return XST_INVALID_PARAM;
  std::memset(RingPtr, 0, sizeof *RingPtr);
  // Rounds the descriptor size up to the alignment; 8 bytes at alignment 64 would give (8 + 63) &
  // ~63 = 64.
  RingPtr->Separation = (static_cast<u32>(sizeof(XEmacPs_Bd)) + (Alignment - 1U)) & ~(Alignment - 1U);
  std::memset(reinterpret_cast<void*>(VirtAddr), 0, static_cast<size_t>(RingPtr->Separation) * BdCount);
  RingPtr->RunState = XEMACPS_DMA_SG_IS_STOPPED;
  RingPtr->PhysBaseAddr = PhysAddr;
  RingPtr->BaseBdAddr = VirtAddr;
  // This is the start of the last descriptor, not the end of the memory, which is why the wrap
  // tests compare with it directly.
  RingPtr->HighBdAddr = VirtAddr + static_cast<UINTPTR>(RingPtr->Separation) * (BdCount - 1U);
  RingPtr->Length = RingPtr->Separation * BdCount;
  RingPtr->AllCnt = BdCount;
  RingPtr->FreeCnt = BdCount;
  auto* first = reinterpret_cast<XEmacPs_Bd*>(VirtAddr);
  // All heads may coincide both when a group is empty and when it spans the ring; only the counts
  // tell these apart.
  RingPtr->FreeHead = RingPtr->PreHead = RingPtr->HwHead = RingPtr->HwTail = RingPtr->PostHead = first;
  RingPtr->BdaRestart = reinterpret_cast<XEmacPs_Bd*>(PhysAddr);
  return XST_SUCCESS;
}

// Overwrites both words of every descriptor, so it demands a stopped ring with all descriptors
// free.
s32 XEmacPs_BdRingClone(XEmacPs_BdRing* RingPtr, const XEmacPs_Bd* SrcBdPtr, u8 Direction) {
  if (!usable(RingPtr) || !SrcBdPtr) return XST_DMA_SG_NO_LIST;
  if (RingPtr->RunState == XEMACPS_DMA_SG_IS_STARTED) return XST_DEVICE_IS_STARTED;
  if (RingPtr->FreeCnt != RingPtr->AllCnt) return XST_DMA_SG_LIST_EMPTY;
  if (Direction != XEMACPS_SEND && Direction != XEMACPS_RECV) return XST_INVALID_PARAM;
  u32 addr = (*SrcBdPtr)[0];
  u32 stat = (*SrcBdPtr)[1];
  // The template's wrap bit is the ring's business: only the last descriptor carries it.
  if (Direction == XEMACPS_RECV) addr &= ~XEMACPS_RXBUF_WRAP_MASK;
  else stat &= ~XEMACPS_TXBUF_WRAP_MASK;
  for (UINTPTR a = RingPtr->BaseBdAddr; a <= RingPtr->HighBdAddr; a += RingPtr->Separation) {
    XEmacPs_BdWrite(a, XEMACPS_BD_ADDR_OFFSET, addr);
    XEmacPs_BdWrite(a, XEMACPS_BD_STAT_OFFSET, stat);
  }
  if (Direction == XEMACPS_RECV) {
    // The wrap bit sends the controller back to the ring's base; it sits in the address word for
    // receive and in the status word for transmit.
    XEmacPs_BdWrite(RingPtr->HighBdAddr, XEMACPS_BD_ADDR_OFFSET, addr | XEMACPS_RXBUF_WRAP_MASK);
  } else {
    XEmacPs_BdWrite(RingPtr->HighBdAddr, XEMACPS_BD_STAT_OFFSET, stat | XEMACPS_TXBUF_WRAP_MASK);
  }
  return XST_SUCCESS;
}

// Hands out all NumBd descriptors or none. The run may cross the ring's end, so walk it with
// XEmacPs_BdRingNext and not by pointer increments.
s32 XEmacPs_BdRingAlloc(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd** BdSetPtr) {
  if (!usable(RingPtr) || !BdSetPtr) return XST_INVALID_PARAM;
  if (RingPtr->FreeCnt < NumBd) return XST_FAILURE;
  *BdSetPtr = RingPtr->FreeHead;
  RingPtr->FreeHead = advance(RingPtr, RingPtr->FreeHead, NumBd);
  RingPtr->FreeCnt -= NumBd;
  RingPtr->PreCnt += NumBd;
  return XST_SUCCESS;
}

s32 XEmacPs_BdRingUnAlloc(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd* BdSetPtr) {
  (void)BdSetPtr;
  if (!usable(RingPtr)) return XST_INVALID_PARAM;
  if (RingPtr->PreCnt < NumBd) return XST_FAILURE;
  // Only the most recently allocated descriptors can go back: the free head steps back over them.
  const u32 back = NumBd % RingPtr->AllCnt;
  // Going AllCnt - back steps forward equals going back: in a ring of 8, returning 3 moves the
  // head 5 ahead. Returning all 8 makes back 0, and a full turn leaves the head in place.
  RingPtr->FreeHead = advance(RingPtr, RingPtr->FreeHead, RingPtr->AllCnt - back);
  RingPtr->FreeCnt += NumBd;
  RingPtr->PreCnt -= NumBd;
  return XST_SUCCESS;
}

// Sets must be passed on in the order they were allocated, because BdSetPtr has to equal PreHead.
// Only the bookkeeping changes; no descriptor or register is written.
s32 XEmacPs_BdRingToHw(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd* BdSetPtr) {
  if (!usable(RingPtr)) return XST_INVALID_PARAM;
  if (NumBd == 0) return XST_SUCCESS;
  if (RingPtr->PreCnt < NumBd || RingPtr->PreHead != BdSetPtr) return XST_DMA_SG_LIST_EMPTY;
  RingPtr->PreHead = advance(RingPtr, RingPtr->PreHead, NumBd);
  RingPtr->PreCnt -= NumBd;
  // HwTail is the last descriptor handed over, not the one after it; the early return for zero
  // keeps NumBd - 1 from underflowing.
  RingPtr->HwTail = advance(RingPtr, BdSetPtr, NumBd - 1U);
  RingPtr->HwCnt += NumBd;
  return XST_SUCCESS;
}

// Takes sets back in completion order. FreeHead does not move, because freed descriptors join the
// far end of the free group.
s32 XEmacPs_BdRingFree(XEmacPs_BdRing* RingPtr, u32 NumBd, XEmacPs_Bd* BdSetPtr) {
  if (!usable(RingPtr)) return XST_INVALID_PARAM;
  if (NumBd == 0) return XST_SUCCESS;
  if (RingPtr->PostCnt < NumBd || RingPtr->PostHead != BdSetPtr) return XST_DMA_SG_LIST_EMPTY;
  RingPtr->PostHead = advance(RingPtr, RingPtr->PostHead, NumBd);
  RingPtr->PostCnt -= NumBd;
  RingPtr->FreeCnt += NumBd;
  return XST_SUCCESS;
}

// The MAC marks only a frame's first transmit descriptor used: once it is, the whole frame up to
// its last descriptor is done. Receive descriptors each carry their own ownership bit. A frame not
// yet complete is left with the hardware.
u32 XEmacPs_BdRingFromHwTx(XEmacPs_BdRing* RingPtr, u32 BdLimit, XEmacPs_Bd** BdSetPtr) {
  return takeFromHw(RingPtr, BdLimit, BdSetPtr, [](const XEmacPs_Bd* bd, bool firstOfFrame) {
    const u32 stat = XEmacPs_BdRead(bd, XEMACPS_BD_STAT_OFFSET);
    if (firstOfFrame && !(stat & XEMACPS_TXBUF_USED_MASK)) return Bd::NotDone;
    return (stat & XEMACPS_TXBUF_LAST_MASK) ? Bd::EndsFrame : Bd::Done;
  });
}

u32 XEmacPs_BdRingFromHwRx(XEmacPs_BdRing* RingPtr, u32 BdLimit, XEmacPs_Bd** BdSetPtr) {
  return takeFromHw(RingPtr, BdLimit, BdSetPtr, [](const XEmacPs_Bd* bd, bool) {
    // The ownership bit is read first, since the end-of-frame bit in the status word counts only
    // once the MAC has given the descriptor back.
    if (!(XEmacPs_BdRead(bd, XEMACPS_BD_ADDR_OFFSET) & XEMACPS_RXBUF_NEW_MASK)) return Bd::NotDone;
    return (XEmacPs_BdRead(bd, XEMACPS_BD_STAT_OFFSET) & XEMACPS_RXBUF_EOF_MASK) ? Bd::EndsFrame : Bd::Done;
  });
}

}  // extern "C"
