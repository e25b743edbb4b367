// Core identity, interrupt masking, the interrupt controller, caches and the console.
#include <cinttypes>
#include <cstdio>

#include "bsp_console.h"
#include "bsp_cpu.h"
#include "bsp_int.h"
#include "cpu.h"
#include "os_sim.h"
#include "sim/board.h"
#include "sim/cache.h"
#include "sim/console.h"
#include "sim/core.h"
#include "sim/intc.h"
#include "sim/models/cpu1/cpu1.h"
#include "xil_cache.h"
#include "xil_exception.h"

extern "C" {

// Bit 31 is set in every value, so core 1 reads 0x80000001; mask with 0xF to get the core number.
uint32_t BSP_ReadMpidr(void) { return 0x80000000u | (sim::current_core() & 0xFu); }

void Xil_ExceptionEnable(void) { CPU_SR_Restore(0); }
// The saved status is dropped, so these two calls do not nest: one enable unmasks interrupts after
// any number of disables.
void Xil_ExceptionDisable(void) { (void)CPU_SR_Save(); }

// Leaves the source as it was, enabled or not, so a caller follows up with BSP_IntSrcEn. An id of
// 96 or more returns 0 before the controller is touched. The priority is set before the handler is
// connected, and cpu_mask has no effect here.
int BSP_IntVectSet(uint32_t int_id, uint8_t prio, uint8_t cpu_mask, BSP_INT_FNCT_PTR fnct, void* p_arg) {
  (void)cpu_mask;
  if (int_id >= BSP_INT_SRC_MAX) return 0;
  sim::intc::set_priority(int_id, prio);
  sim::intc::connect(int_id, fnct, p_arg);
  return 1;
}

void BSP_IntVectClr(uint32_t int_id) { sim::intc::disconnect(int_id); }
void BSP_IntSrcEn(uint32_t int_id) {
  sim::intc::enable(int_id);
  // Gives the simulated kernel a point to act at once on what enabling the source has made
  // possible.
  OS_SimSafePoint();
}
void BSP_IntSrcDis(uint32_t int_id) { sim::intc::disable(int_id); }
// Only mode 1 leaves the ending to the handler; any other value counts as 0.
void BSP_IntEOIModeSet(uint32_t int_id, uint8_t mode) { sim::intc::set_handler_ends(int_id, mode == 1); }
void BSP_IntEOI(uint32_t int_id) { sim::intc::eoi(int_id); }

// The range is recorded as passed, with the address cut to 32 bits and no rounding to cache lines;
// BSP_DCacheLines rounds before it calls.
void Xil_DCacheFlushRange(INTPTR adr, u32 len) {
  sim::record_cache_op(sim::CacheOpKind::DFlushRange, static_cast<uint32_t>(adr), len);
}
void Xil_DCacheInvalidateRange(INTPTR adr, u32 len) {
  sim::record_cache_op(sim::CacheOpKind::DInvalidateRange, static_cast<uint32_t>(adr), len);
}
void Xil_DCacheStoreRange(INTPTR adr, u32 len) {
  sim::record_cache_op(sim::CacheOpKind::DStoreRange, static_cast<uint32_t>(adr), len);
}
// Whole-cache operations carry address 0 and length 0, so the kind alone tells them from a range.
void Xil_DCacheFlush(void) { sim::record_cache_op(sim::CacheOpKind::DFlushAll, 0, 0); }
void Xil_DCacheInvalidate(void) { sim::record_cache_op(sim::CacheOpKind::DInvalidateAll, 0, 0); }
void Xil_ICacheInvalidateRange(INTPTR adr, u32 len) {
  sim::record_cache_op(sim::CacheOpKind::IInvalidateRange, static_cast<uint32_t>(adr), len);
}
void Xil_ICacheInvalidate(void) { sim::record_cache_op(sim::CacheOpKind::IInvalidateAll, 0, 0); }

uint32_t BSP_Cpu1JumpWordAddress(void) { return sim::cpu1::kResetJumpWord; }

void BSP_SendEvent(void) { sim::send_event(); }

void BSP_LoadedImage(uint32_t address, uint32_t length) { sim::detail::note_loaded_image(address, length); }

void BSP_Jump(uint32_t entry) {
  // The text needs 11 bytes: "0x", eight digits and the terminator.
  char detail[16];
  std::snprintf(detail, sizeof detail, "0x%08" PRIx32, entry);
  // Nothing at entry is executed; the address only goes into the boot's end detail. BSP_Jump is
  // declared noreturn, so this call must not come back.
  sim::end_boot(sim::BootEnd::Handoff, detail);
}

void outbyte(char c) { sim::console_put(c); }
void BSP_ConsoleWrite(const char* text, size_t length) { sim::console_write(text, length); }

}  // extern "C"
