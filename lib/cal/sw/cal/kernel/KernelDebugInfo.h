// The kernel's state in the crash report: interrupt state, current and ready tasks, every task with
// its wait, statistics and stack, both interrupt stacks and the heap figures. Memory may be damaged,
// so nothing is followed before it is checked against the valid memory windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cal/kernel/ExitHandler.h"

namespace cal::kernel {

// Whether [address, address + size) may be read. The default knows the card's program memory and
// on-chip memory; a board with another memory map installs its own.
using MemoryCheck = bool (*)(uintptr_t address, size_t size);
void setValidMemoryCheck(MemoryCheck check);
bool validMemory(uintptr_t address, size_t size);
bool cardValidMemory(uintptr_t address, size_t size);

// Prints a string only when it and its terminator lie in valid memory, else "[string n/a]".
void safeString(cal::cpudriver::ExitInfoPrinter& printer, const char* text);

const char* taskStateName(unsigned state);
const char* pendOnName(unsigned pendOn);

class KernelDebugInfo {
 public:
  static constexpr size_t kInterruptStackWords = 1024;
  // The interrupt stack of a core: kInterruptStackWords words from base (its lowest address).
  static void setInterruptStack(unsigned core, const uint32_t* base);

  static void exitDump(cal::cpudriver::ExitInfoPrinter& printer);
};

}  // namespace cal::kernel
