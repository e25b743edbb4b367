// Fixed-size block partitions. Free blocks chain by 32-bit block index, so blocks of 4 bytes work on
// the host as on the card.
#include <cstring>

#include "os.h"
#include "os_priv.h"

using namespace os;

namespace {
// Ends the chain of free blocks, in the last block's link as well as in FreeListIx.
constexpr CPU_INT32U kEnd = UINT32_MAX;

// Widened to size_t before multiplying, so on a 64-bit host the offset of a large partition does
// not wrap at 32 bits.
unsigned char* block(OS_MEM* m, CPU_INT32U ix) { return static_cast<unsigned char*>(m->AddrPtr) + size_t{ix} * m->BlkSize; }

// OS_ERR_NONE as the interrupt error lets blocks be taken and returned inside interrupts; creation
// is refused there.
bool check(OS_MEM* m, OS_ERR* p_err) {
  return check_object(m, OS_OBJ_TYPE_MEM, OS_ERR_NONE, OS_ERR_OBJ_PTR_NULL, p_err);
}
}  // namespace

void OSMemCreate(OS_MEM* p_mem, CPU_CHAR* p_name, void* p_addr, OS_MEM_QTY n_blks, OS_MEM_SIZE blk_size,
                 OS_ERR* p_err) {
  if (!check_object(p_mem, OS_OBJ_TYPE_NONE, OS_ERR_MEM_CREATE_ISR, OS_ERR_OBJ_PTR_NULL, p_err)) return;
  if (!p_addr || reinterpret_cast<uintptr_t>(p_addr) % sizeof(CPU_INT32U) != 0) {
    *p_err = OS_ERR_MEM_INVALID_P_ADDR;
    return;
  }
  if (n_blks < 2) {
    *p_err = OS_ERR_MEM_INVALID_BLKS;
    return;
  }
  // A free block stores the index of the next one in its own first four bytes, so it must be able
  // to hold an aligned 32-bit value.
  if (blk_size < sizeof(CPU_INT32U) || blk_size % sizeof(CPU_INT32U) != 0) {
    *p_err = OS_ERR_MEM_INVALID_SIZE;
    return;
  }
  *p_mem = OS_MEM{};
  p_mem->Type = OS_OBJ_TYPE_MEM;
  p_mem->NamePtr = p_name;
  p_mem->AddrPtr = p_addr;
  p_mem->BlkSize = blk_size;
  p_mem->NbrMax = p_mem->NbrFree = n_blks;
  p_mem->Gen = boot_gen();
  // With three blocks the links become 0 to 1, 1 to 2 and 2 to kEnd. This overwrites the start of
  // each block.
  for (CPU_INT32U i = 0; i < n_blks; ++i) {
    const CPU_INT32U next = i + 1 < n_blks ? i + 1 : kEnd;
    std::memcpy(block(p_mem, i), &next, sizeof next);
  }
  p_mem->FreeListIx = 0;
  *p_err = OS_ERR_NONE;
}

void* OSMemGet(OS_MEM* p_mem, OS_ERR* p_err) {
  if (!check(p_mem, p_err)) return nullptr;
  if (p_mem->NbrFree == 0 || p_mem->FreeListIx == kEnd) {
    *p_err = OS_ERR_MEM_NO_FREE_BLKS;
    return nullptr;
  }
  unsigned char* b = block(p_mem, p_mem->FreeListIx);
  // The link must be read before the block is handed out, because the caller may overwrite it.
  std::memcpy(&p_mem->FreeListIx, b, sizeof p_mem->FreeListIx);
  --p_mem->NbrFree;
  *p_err = OS_ERR_NONE;
  return b;
}

void OSMemPut(OS_MEM* p_mem, void* p_blk, OS_ERR* p_err) {
  if (!check(p_mem, p_err)) return;
  const auto* base = static_cast<unsigned char*>(p_mem->AddrPtr);
  const auto* b = static_cast<unsigned char*>(p_blk);
  // The block must lie inside the partition and start on a block boundary. With 16-byte blocks,
  // offset 32 is block 2 while offset 40 is refused.
  if (!b || b < base || static_cast<size_t>(b - base) >= size_t{p_mem->NbrMax} * p_mem->BlkSize ||
      static_cast<size_t>(b - base) % p_mem->BlkSize != 0) {
    *p_err = OS_ERR_MEM_INVALID_P_BLK;
    return;
  }
  // When all blocks are free already, none can be outstanding to return.
  if (p_mem->NbrFree >= p_mem->NbrMax) {
    *p_err = OS_ERR_MEM_FULL;
    return;
  }
  const CPU_INT32U ix = static_cast<CPU_INT32U>(static_cast<size_t>(b - base) / p_mem->BlkSize);
  // The old head goes into the block before FreeListIx is replaced, or the rest of the chain would
  // be lost. The block returned last is thus the next one taken.
  std::memcpy(p_blk, &p_mem->FreeListIx, sizeof p_mem->FreeListIx);
  p_mem->FreeListIx = ix;
  ++p_mem->NbrFree;
  *p_err = OS_ERR_NONE;
}
