// The kernel state dump over hand-made kernel structures, some of them damaged; only the fixture's
// own memory counts as valid, so a pointer anywhere else must not be followed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture.h"
#include "cal/kernel/ExitHandler.h"
#include "cal/kernel/KernelDebugInfo.h"
#include "os.h"

using cal::cpudriver::ExitInfoPrinter;
using cal::kernel::KernelDebugInfo;

namespace {

// Builds a small kernel state by hand and checks the text that KernelDebugInfo::exitDump prints
// from it. The structures sit in one World, and inWorld, installed as the validity check, accepts
// addresses inside it alone, so a pointer elsewhere acts as damage. SetUp saves the kernel's
// globals and aims them at World, a test then alters links, counts or stack pointers and calls
// dump(), and TearDown restores the globals before World is deleted.
struct World {
  OS_TCB tasks[4];
  char names[4][16];
  OS_MUTEX mutex;
  char mutexName[16];
  CPU_STK stacks[4][600];
  uint32_t irqStack[KernelDebugInfo::kInterruptStackWords];
};

// Global because the validity check is a plain function that receives just an address and a size.
World* g_world = nullptr;

bool inWorld(uintptr_t address, size_t size) {
  const auto start = reinterpret_cast<uintptr_t>(g_world);
  // The whole object must fit: one that starts inside World but runs past its end is refused.
  return address >= start && address + size <= start + sizeof(World);
}

std::string hex(const void* p) {
  char buf[32];
  // Upper case, without prefix or leading zeros, to match how the dump prints addresses.
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

class KernelDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // The braces zero the whole World, so links and states that a test does not set are null or 0.
    w_ = new World{};
    g_world = w_;
    cal::kernel::setValidMemoryCheck(inWorld);
    // The values must follow the member order of saved_, and they are taken before the globals are
    // overwritten below.
    saved_ = {OSTCBCurPtr, OSIntNestingCtr, OSTaskDbgListPtr, OSTaskQty};
    std::memcpy(savedRdy_, OSRdyList, sizeof savedRdy_);
    std::memset(OSRdyList, 0, sizeof OSRdyList);
    const char* names[] = {"alpha", "beta", "gamma", "delta"};
    for (int i = 0; i < 4; ++i) {
      OS_TCB& t = w_->tasks[i];
      std::strcpy(w_->names[i], names[i]);
      t.NamePtr = w_->names[i];
      t.Prio = t.BasePrio = static_cast<OS_PRIO>(10 + i);
      t.StkBasePtr = w_->stacks[i];
      t.StkSize = 600;
      // Words 590 to 599 count as in use: 10 words of 4 bytes give the "used 40" of the dump, and
      // 600 words its "sz 2400".
      t.StkPtr = w_->stacks[i] + 590;
      // Each word tells its task and index. Word 590 of the first stack is 0x1000 + 0x24E =
      // 0x124E, the first value expected for alpha.
      for (int k = 0; k < 600; ++k) w_->stacks[i][k] = 0x1000u * (i + 1) + k;
      t.DbgNextPtr = i < 3 ? &w_->tasks[i + 1] : nullptr;
    }
    OSTaskDbgListPtr = &w_->tasks[0];
    OSTaskQty = 4;
    OSTCBCurPtr = &w_->tasks[0];
    OSIntNestingCtr = 0;
    // Filled as an unused stack, so that the words a test writes are the first ones found in use.
    for (auto& word : w_->irqStack) word = OS_STACK_FILL;
  }
  void TearDown() override {
    OSTCBCurPtr = saved_.cur;
    OSIntNestingCtr = saved_.nesting;
    OSTaskDbgListPtr = saved_.dbg;
    OSTaskQty = saved_.qty;
    std::memcpy(OSRdyList, savedRdy_, sizeof savedRdy_);
    // The check is removed before g_world becomes null, because inWorld computes its range from
    // that pointer.
    cal::kernel::setValidMemoryCheck(nullptr);
    KernelDebugInfo::setInterruptStack(0, nullptr);
    crashSavedStackPointers[0] = 0;
    delete w_;
    g_world = nullptr;
  }

  // Each call collects into a new Capture, so a test can dump twice and compare separate texts.
  std::string dump() {
    Capture out;
    ExitInfoPrinter printer(&out);
    KernelDebugInfo::exitDump(printer);
    return out.text;
  }

  OS_TCB& task(int i) { return w_->tasks[i]; }

  World* w_ = nullptr;
  struct {
    OS_TCB* cur;
    OS_NESTING_CTR nesting;
    OS_TCB* dbg;
    OS_OBJ_QTY qty;
  } saved_{};
  OS_RDY_LIST savedRdy_[OS_CFG_PRIO_MAX];
};

TEST_F(KernelDump, TaskLinesShowPrioritiesStatesWaitsAndStack) {
  // Differs from the current priority 11, so the line reads "Pri: 11 base 7".
  task(1).BasePrio = 7;
  // Neither this state nor the pend value below has a name in the dump, so both print their number
  // followed by "unknowm".
  task(2).TaskState = 9;
  task(2).PendOn = 12;
  task(3).NamePtr = const_cast<char*>("outside");  // not in valid memory
  // beta waits on a mutex that alpha holds.
  std::strcpy(w_->mutexName, "lock");
  w_->mutex.Type = OS_OBJ_TYPE_MUTEX;
  w_->mutex.NamePtr = w_->mutexName;
  w_->mutex.OwnerTCBPtr = &task(0);
  task(1).TaskState = OS_TASK_STATE_PEND;
  task(1).PendOn = OS_TASK_PEND_ON_MUTEX;
  task(1).PendObjPtr = reinterpret_cast<OS_PEND_OBJ*>(&w_->mutex);
  // In use are 600 - 10 = 590 words, or 2360 bytes. Printing starts at word 10 (0x200A) and ends
  // 511 words later at word 521 (0x2209), so 0x220A of word 522 must be missing.
  task(1).StkPtr = w_->stacks[1] + 10;  // 590 words in use: only 512 printed

  const std::string d = dump();
  EXPECT_NE(d.find("Current thread: " + hex(&task(0)) + " alpha\r\n"), std::string::npos);
  EXPECT_NE(d.find("Thread list: (size 4)\r\n"), std::string::npos);
  EXPECT_NE(d.find("# " + hex(&task(0)) + " alpha\r\n    Pri: 10, Status: 0 RDY [Currently active]\r\n"),
            std::string::npos);
  EXPECT_NE(d.find("    Pri: 11 base 7, Status: 2 PEND\r\n"), std::string::npos);
  EXPECT_NE(d.find("    Pend status:0 pend on 4 MUTEX [" + hex(&w_->mutex) + " MUTX lock(locked by " + hex(&task(0)) +
                   " alpha)] \r\n"),
            std::string::npos);
  EXPECT_NE(d.find("    Pri: 12, Status: 9 unknowm\r\n    Pend status:0 pend on 12 unknowm \r\n"), std::string::npos);
  EXPECT_NE(d.find("# " + hex(&task(3)) + " [string n/a]\r\n"), std::string::npos);
  EXPECT_EQ(d.find(" base 12"), std::string::npos) << "equal priorities show no base";

  EXPECT_NE(d.find("    Stack: sz 2400 used 40\r\n    Stk: 124E|124F|1250|1251|1252|1253|1254|1255|1256|1257|\r\n"
                   "(From Last known SP, because active) \r\n"),
            std::string::npos);
  const auto beta = d.find("    Stack: sz 2400 used 2360\r\n    Stk: 200A|");
  ASSERT_NE(beta, std::string::npos);
  // Cuts the text at the end of beta's "Stk:" line; the search starts from there because the
  // "Stack:" line before it also ends in a line break.
  const std::string betaStack = d.substr(beta, d.find("\r\n", d.find("Stk: ", beta)) - beta);
  EXPECT_NE(betaStack.find("|2209|"), std::string::npos);  // word 511
  EXPECT_EQ(betaStack.find("|220A|"), std::string::npos);  // word 512 is past the limit
}

TEST_F(KernelDump, ReadyListsAreCheckedAgainstTheirCounts) {
  // Links the tasks and sets the count separately, so the two can disagree. The last task's
  // NextPtr stays null from the zeroed World.
  auto link = [&](unsigned prio, std::initializer_list<OS_TCB*> tcbs, OS_OBJ_QTY count) {
    OS_TCB* prev = nullptr;
    for (OS_TCB* t : tcbs) {
      if (prev) prev->NextPtr = t;
      else OSRdyList[prio].HeadPtr = t;
      prev = t;
    }
    OSRdyList[prio].NbrEntries = count;
  };
  link(3, {&task(0), &task(1), &task(2)}, 2);  // more linked than counted
  link(4, {&task(3)}, 2);                      // fewer
  // Not null, so a test for null alone would follow it.
  OSRdyList[5].HeadPtr = reinterpret_cast<OS_TCB*>(0x40);  // not valid memory
  OSRdyList[5].NbrEntries = 1;

  const std::string d = dump();
  const std::string warn = "Warning: count / list inconsistent\r\n";
  // The expected text is one unbroken run: priority 3 stops after the two counted tasks, priority
  // 4 after its one linked task and priority 5 before listing any, with a warning directly after
  // each.
  EXPECT_NE(d.find("- Pri 3 sz 2\r\n  - " + hex(&task(0)) + " alpha\r\n  - " + hex(&task(1)) + " beta\r\n" + warn +
                   "- Pri 4 sz 2\r\n  - " + hex(&task(3)) + " delta\r\n" + warn + "- Pri 5 sz 1\r\n" + warn +
                   "Thread list"),
            std::string::npos)
      << d.substr(0, 600);
}

TEST_F(KernelDump, TaskListWalkStopsAtTheTaskCountAndAtAnInvalidLink) {
  struct Case {
    const char* name;
    OS_OBJ_QTY count;
    bool cyclic;
    size_t listed;
  };
  // The cycle lists tasks 0, 1, 2, 3, 0, 1 and stops at the count of 6. In the other case the walk
  // lists 0, 1 and 2, then meets the invalid link with one task still counted.
  const Case cases[] = {{"cyclic list", 6, true, 6}, {"invalid link", 4, false, 3}};
  for (const auto& c : cases) {
    // Both links are set in each round, because the first case changes them for the second.
    task(3).DbgNextPtr = c.cyclic ? &task(0) : nullptr;
    task(2).DbgNextPtr = c.cyclic ? &task(3) : reinterpret_cast<OS_TCB*>(0x40);
    OSTaskQty = c.count;
    const std::string d = dump();
    size_t listed = 0;
    for (auto at = d.find("\r\n# "); at != std::string::npos; at = d.find("\r\n# ", at + 1)) ++listed;
    EXPECT_EQ(listed, c.listed + 2) << c.name << " (both interrupt contexts follow the tasks)";
  }
}

TEST_F(KernelDump, InterruptContextOfTheCrashStartsAtTheSavedStackPointer) {
  KernelDebugInfo::setInterruptStack(0, w_->irqStack);
  w_->irqStack[1000] = 0x5;  // first word in use when nothing was saved
  w_->irqStack[1021] = 0xAB;
  w_->irqStack[1023] = 0xCD;

  std::string d = dump();
  EXPECT_NE(d.find("# core0 interrupt context\r\n    Pri: -1, Status: UNKNOWN\r\n    Stk: 5|"), std::string::npos);

  OSIntNestingCtr = 1;
  // Printing now starts at word 1020, so the 5 at word 1000 is gone and the line shows words 1020
  // to 1023: 0, AB, 0, CD.
  crashSavedStackPointers[0] = reinterpret_cast<uintptr_t>(&w_->irqStack[1020]);
  d = dump();
  EXPECT_NE(d.find("current core: 0\r\ncore0 interrupt context\r\nWhile OS is running thread: " + hex(&task(0))),
            std::string::npos);
  // No interrupt stack was installed for core 1, so its entry has no "Stk:" line.
  EXPECT_NE(d.find("# core0 interrupt context\r\n    Pri: -1, Status: 0 RDY [Currently active]\r\n"
                   "    Stk: 0|AB|0|CD|\r\n\r\n# core1 interrupt context\r\n    Pri: -1, Status: UNKNOWN\r\n"),
            std::string::npos);
  EXPECT_NE(d.find("** Kernel end:Please use the script \"CrashDumpParser\" in the path  "
                   "/lib/cal/sw/cal/kernel/palo/cal/kernel/HeapProfiler to convert stack trace to readable "
                   "symbols\r\n\r\nMalloc stats:\r\nMax heap size = 20971520\n\rTotal space allocated from system = "),
            std::string::npos);
}

}  // namespace
