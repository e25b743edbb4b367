/*
 * Prints the kernel part of the crash report: the current thread, the ready lists, every reachable
 * task with its pend state, statistics and stack, both cores' interrupt stacks, and the heap
 * figures. Kernel data may be damaged by then, so pointers to tasks, pend objects, names and stack
 * words go through a replaceable memory check before they are followed, and list walks are bounded
 * by the kernel's own counts. The interrupt stacks have to be registered beforehand for their
 * contents to appear.
 */
#include "cal/kernel/KernelDebugInfo.h"

#include <utility>

#include "bsp_cpu.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "os.h"

namespace cal::kernel {

using cal::cpudriver::ExitInfoPrinter;

namespace {

constexpr uintptr_t kProgramStart = 0x03D00000, kProgramEnd = 0x06575040;
constexpr uintptr_t kOnChipEnd = 0x20100;
// Limits the output per task; the words nearest the stack pointer, which belong to the innermost
// calls, are the ones kept.
constexpr size_t kTaskStackWords = 512;

MemoryCheck g_check = cardValidMemory;
// Each entry is the lowest address of that core's interrupt stack; null prints an empty stack
// line.
const uint32_t* g_interruptStacks[2] = {nullptr, nullptr};

// Checks the whole object, so its fields can be read afterwards. Pointers held in those fields
// still need their own check.
template <class T>
bool valid(const T* p) {
  return validMemory(reinterpret_cast<uintptr_t>(p), sizeof(T));
}

void hex(ExitInfoPrinter& p, const void* address) { p.printNumber(16, reinterpret_cast<uintptr_t>(address)); }

void labelled(ExitInfoPrinter& p, const char* label, int64_t value) {
  p.printString(label);
  p.printInt64(value);
}

// Prints the address before checking it, so even a bad task pointer shows up in the report.
void threadSummary(ExitInfoPrinter& p, const OS_TCB* tcb) {
  hex(p, tcb);
  if (!valid(tcb)) return;
  p.printChar(' ');
  safeString(p, tcb->NamePtr);
  p.printNewLine();
}

// The caller must have checked the range. Words are unpadded hexadecimal: 0x1A, 0 and 0x3D00010
// print as "1A|0|3D00010|". fillAsZero shortens untouched stack words to a single 0.
void words(ExitInfoPrinter& p, const uint32_t* from, size_t count, bool fillAsZero) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t w = from[i];
    p.printNumber(16, fillAsZero && w == OS_STACK_FILL ? 0 : w);
    p.printChar('|');
  }
}

void readyLists(ExitInfoPrinter& p) {
  p.printString("Ready threads, ordered:");
  p.printNewLine();
  for (unsigned prio = 0; prio < OS_CFG_PRIO_MAX; ++prio) {
    const OS_RDY_LIST& list = OSRdyList[prio];
    // Skips a priority only if count and head agree that it is empty; a mismatch goes on to the
    // warning below.
    if (list.NbrEntries == 0 && !list.HeadPtr) continue;
    labelled(p, "- Pri ", prio);
    labelled(p, " sz ", list.NbrEntries);
    p.printNewLine();
    unsigned listed = 0;
    const OS_TCB* tcb = list.HeadPtr;
    bool consistent = true;
    for (; tcb; tcb = tcb->NextPtr) {
      // The count also stops a list that loops back on itself. With a count of 2 and three linked
      // tasks, two are printed and the third triggers the warning. A list shorter than its count
      // is caught after the loop.
      if (!valid(tcb) || listed >= list.NbrEntries) {
        consistent = false;
        break;
      }
      p.printString("  - ");
      threadSummary(p, tcb);
      ++listed;
    }
    if (!consistent || listed < list.NbrEntries) {
      p.printString("Warning: count / list inconsistent");
      p.printNewLine();
    }
  }
}

void pendLine(ExitInfoPrinter& p, const OS_TCB* tcb) {
  labelled(p, "    Pend status:", tcb->PendStatus);
  labelled(p, " pend on ", tcb->PendOn);
  p.printChar(' ');
  p.printString(pendOnName(tcb->PendOn));
  p.printChar(' ');
  const OS_PEND_OBJ* obj = tcb->PendObjPtr;
  if (tcb->PendOn != OS_TASK_PEND_ON_NOTHING && obj && valid(obj)) {
    p.printChar('[');
    hex(p, obj);
    p.printChar(' ');
    // The type holds four characters, lowest byte first: 0x44434241 prints "ABCD".
    for (unsigned i = 0; i < 4; ++i) p.printChar(static_cast<char>(obj->Type >> (8 * i)));
    p.printChar(' ');
    safeString(p, obj->NamePtr);
    if (obj->Type == OS_OBJ_TYPE_MUTEX) {
      const auto* mutex = reinterpret_cast<const OS_MUTEX*>(obj);
      // The object was checked only as an OS_PEND_OBJ, so it is checked again at the size of a
      // mutex before the owner is read.
      const OS_TCB* owner = valid(mutex) ? mutex->OwnerTCBPtr : nullptr;
      if (owner && valid(owner)) {
        p.printString("(locked by ");
        hex(p, owner);
        p.printChar(' ');
        safeString(p, owner->NamePtr);
        p.printChar(')');
      }
    }
    p.printString("] ");
  }
  p.printNewLine();
}

void statisticsLine(ExitInfoPrinter& p, const OS_TCB* t) {
  // All values are widened to int64_t so that one loop can print them. The last label is just "/",
  // which joins two fields, as in "ticks left/quanta: 3/10".
  const std::pair<const char*, int64_t> fields[] = {
      {"    CPU usage: ", t->CPUUsage},       {", max: ", t->CPUUsageMax},
      {", context switches: ", t->CtxSwCtr}, {", cycles delta: ", t->CyclesDelta},
      {", cycles snapshot: ", t->CyclesStart}, {", cycles total: ", t->CyclesTotal},
      {", cycles total snapshot: ", t->CyclesTotalPrev}, {", pend time: ", t->SemPendTime},
      {", max: ", t->SemPendTimeMax},       {", ticks left/quanta: ", t->TimeQuantaCtr},
      {"/", t->TimeQuanta},
  };
  for (const auto& [label, value] : fields) labelled(p, label, value);
  p.printNewLine();
}

// Sizes are held in words and printed in bytes: 1024 words with the stack pointer 100 words below
// top gives "sz 4096 used 400". A null stack pointer or one above top prints 0 used and no words.
void stackLines(ExitInfoPrinter& p, const OS_TCB* t, bool current) {
  const CPU_STK* top = t->StkBasePtr + t->StkSize;
  const CPU_STK* sp = t->StkPtr;
  labelled(p, "    Stack: sz ", static_cast<int64_t>(t->StkSize) * 4);
  labelled(p, " used ", sp && sp <= top ? static_cast<int64_t>(top - sp) * 4 : 0);
  p.printNewLine();
  p.printString("    Stk: ");
  if (sp && sp < top) {
    size_t count = static_cast<size_t>(top - sp);
    if (count > kTaskStackWords) count = kTaskStackWords;
    // The range is checked as a whole, so if any part fails, none of it is printed.
    if (validMemory(reinterpret_cast<uintptr_t>(sp), count * sizeof(CPU_STK))) words(p, sp, count, false);
  }
  p.printNewLine();
  if (current) p.printString("(From Last known SP, because active) ");
  p.printNewLine();
}

void threadList(ExitInfoPrinter& p) {
  labelled(p, "Thread list: (size ", OSTaskQty);
  p.printChar(')');
  p.printNewLine();
  const OS_TCB* t = OSTaskDbgListPtr;
  // Both the task count and the pointer check end the walk, so a damaged or circular list cannot
  // keep the report from finishing.
  for (unsigned i = 0; i < OSTaskQty && t && valid(t); ++i, t = t->DbgNextPtr) {
    const bool current = t == OSTCBCurPtr;
    p.printString("# ");
    threadSummary(p, t);
    labelled(p, "    Pri: ", t->Prio);
    // The two differ while a task has inherited a higher priority through a mutex it owns.
    if (t->BasePrio != t->Prio) labelled(p, " base ", t->BasePrio);
    labelled(p, ", Status: ", t->TaskState);
    p.printChar(' ');
    p.printString(taskStateName(t->TaskState));
    if (current) p.printString(" [Currently active]");
    p.printNewLine();
    pendLine(p, t);
    statisticsLine(p, t);
    stackLines(p, t, current);
  }
}

// For the active core, printing starts at the stack pointer saved at crash entry, if it lies
// inside this stack. Otherwise the start has to be found from the contents.
void interruptContext(ExitInfoPrinter& p, unsigned core, bool active) {
  p.printString(core == 0 ? "# core0 interrupt context" : "# core1 interrupt context");
  p.printNewLine();
  p.printString(active ? "    Pri: -1, Status: 0 RDY [Currently active]" : "    Pri: -1, Status: UNKNOWN");
  p.printNewLine();
  p.printString("    Stk: ");
  const uint32_t* base = g_interruptStacks[core];
  if (base && validMemory(reinterpret_cast<uintptr_t>(base), KernelDebugInfo::kInterruptStackWords * 4)) {
    const uint32_t* top = base + KernelDebugInfo::kInterruptStackWords;
    const uint32_t* from = top;
    const auto saved = reinterpret_cast<const uint32_t*>(cal::cpudriver::savedStackPointer(core));
    if (active && saved >= base && saved < top) {
      from = saved;
    } else {
      // Skips the untouched low end: if the first 40 words are zero or fill, printing starts at
      // word 40. A stack that was never used leaves from equal to top and prints nothing.
      for (from = base; from < top && (*from == 0 || *from == OS_STACK_FILL); ++from) {
      }
    }
    words(p, from, static_cast<size_t>(top - from), true);
  }
  p.printNewLine();
  p.printNewLine();
}

// The kernel is dead: no lock is taken.
size_t heapTakenFromSystem() { return cal::kernel::heapFigures().arena; }

}  // namespace

bool cardValidMemory(uintptr_t address, size_t size) {
  const uintptr_t end = address + size;
  // Rejects a wrapped range. With 32-bit addresses, 0xFFFFFFF0 plus 0x20 ends at 0x10, which would
  // otherwise pass the low-memory test below.
  if (end < address) return false;
  return (address >= kProgramStart && end <= kProgramEnd) || end <= kOnChipEnd;
}

// Null restores the default check.
void setValidMemoryCheck(MemoryCheck check) { g_check = check ? check : cardValidMemory; }

// Null is refused here because the default check accepts address 0 as low memory.
bool validMemory(uintptr_t address, size_t size) { return address != 0 && g_check(address, size); }

// Finds the terminator first, checking every byte on the way, and only then prints. A null
// pointer, or a string that runs into invalid memory before its end, gives the placeholder.
void safeString(ExitInfoPrinter& printer, const char* text) {
  if (text) {
    for (const char* c = text;; ++c) {
      if (!validMemory(reinterpret_cast<uintptr_t>(c), 1)) break;
      if (*c == '\0') {
        printer.printString(text);
        return;
      }
    }
  }
  printer.printString("[string n/a]");
}

// The state value is the index, so the order of the names and the limit of 8 must change together.
// The deleted state lies outside the table and is tested separately.
const char* taskStateName(unsigned state) {
  static const char* const kNames[] = {"RDY",  "DLY",      "PEND",      "PEND_TIMEOUT",
                                       "SUSP", "DLY_SUSP", "PEND_SUSP", "PEND_TIMEOUT_SUSP"};
  if (state < 8) return kNames[state];
  return state == OS_TASK_STATE_DEL ? "DELETED" : "unknowm";
}

const char* pendOnName(unsigned pendOn) {
  static const char* const kNames[] = {"NOTHING", "FLAG", "TASK_Q",   "MULTI",   "MUTEX",
                                       "Q",       "SEM",  "TASK_SEM", "COND_VAR"};
  return pendOn < 9 ? kNames[pendOn] : "unknowm";
}

void KernelDebugInfo::setInterruptStack(unsigned core, const uint32_t* base) {
  if (core < 2) g_interruptStacks[core] = base;
}

void KernelDebugInfo::exitDump(ExitInfoPrinter& p) {
  // The low four bits of this register give the number of the core running the report.
  const unsigned core = BSP_ReadMpidr() & 0xFu;
  const unsigned nesting = OSIntNestingCtr;
  p.printString("** Kernel");
  p.printNewLine();
  labelled(p, "Intr nesting counter: ", nesting);
  p.printNewLine();
  labelled(p, "current core: ", core);
  p.printNewLine();
  // The nesting counter is consulted only on core 0; a crash on another core is reported as
  // interrupt code, and the thread named is the one the OS was running meanwhile.
  if (core != 0) {
    labelled(p, "crashed while running interrupts on core ", core);
    p.printString("While OS is running thread: ");
  } else if (nesting > 0) {
    p.printString("core0 interrupt context");
    p.printNewLine();
    p.printString("While OS is running thread: ");
  } else {
    p.printString("Current thread: ");
  }
  threadSummary(p, OSTCBCurPtr);

  readyLists(p);
  threadList(p);
  // At most one of the two contexts is marked active: core 0 with a nesting count of 1 marks the
  // first, and core 0 with 0 marks neither.
  interruptContext(p, 0, core == 0 && nesting > 0);
  interruptContext(p, 1, core == 1);

  p.printString(
      "** Kernel end:Please use the script \"CrashDumpParser\" in the path  "
      "/lib/cal/sw/cal/kernel/palo/cal/kernel/HeapProfiler to convert stack trace to readable symbols");
  p.printNewLine();
  p.printNewLine();
  p.printString("Malloc stats:");
  p.printNewLine();
  labelled(p, "Max heap size = ", static_cast<int64_t>(kHeapSectionBytes));
  labelled(p, "\n\rTotal space allocated from system = ", static_cast<int64_t>(heapTakenFromSystem()));
  p.printString("");
  p.printNewLine();
}

}  // namespace cal::kernel
