#include "cal/kernel/ExitHandler.h"

#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <vector>

#include "bsp_abort.h"
#include "bsp_cpu.h"
#include "bsp_sleep.h"
#include "cal/kernel/CrashFlashHandler.h"
#include "cal/kernel/SlcrAccess.h"
#include "cal/kernel/SystemWatchdog.h"
#include "cpu.h"
#include "xil_io.h"
#include "xtime_l.h"

extern "C" {
uintptr_t crashSavedStackPointers[2] = {0, 0};
}

namespace cal::cpudriver {

// ---- printer ---------------------------------------------------------------------------------------

void ExitInfoPrinter::printChar(char c) { out_->putc(c); }

void ExitInfoPrinter::printString(const char* text) {
  if (!text) text = "NULLPTR";
  for (int i = 0; i < 500 && text[i] != '\0'; ++i) printChar(text[i]);
}

void ExitInfoPrinter::printNewLine() {
  printChar('\r');
  printChar('\n');
}

void ExitInfoPrinter::printInt(int32_t value) { printInt64(value); }

void ExitInfoPrinter::printInt64(int64_t value) {
  // The magnitude in unsigned arithmetic, so the most negative value needs no special case.
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    printChar('-');
    magnitude = ~magnitude + 1;
  }
  printNumber(10, magnitude);
}

void ExitInfoPrinter::printNumber(unsigned base, uint64_t value) {
  const uint64_t radix = base == 10 ? 10 : 16;
  char digits[20];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value % radix];
    value /= radix;
  } while (value != 0 && n < 20);
  while (n > 0) printChar(digits[--n]);
}

// ---- handler lists ---------------------------------------------------------------------------------

namespace {

template <class Node, class Handler>
Node* addToList(std::atomic<Node*>& head, Handler&& handler) {
  for (Node* n = head.load(std::memory_order_acquire); n; n = n->next) {
    if (n->claimed.exchange(1, std::memory_order_acq_rel) != 0) continue;  // another registration has it
    if (!n->active.load(std::memory_order_acquire)) {
      n->handler = std::move(handler);
      n->active.store(1, std::memory_order_release);
      n->claimed.store(0, std::memory_order_release);
      return n;
    }
    n->claimed.store(0, std::memory_order_release);
  }
  Node* n = new Node;
  n->handler = std::move(handler);
  n->active.store(1, std::memory_order_release);
  Node* old = head.load(std::memory_order_relaxed);
  do {
    n->next = old;
  } while (!head.compare_exchange_weak(old, n, std::memory_order_acq_rel, std::memory_order_relaxed));
  return n;
}

std::atomic<ExitNode*> g_exitHandlers{nullptr};

void runOldestFirst(ExitInfoPrinter& printer, ReportNode* node) {
  if (!node) return;
  runOldestFirst(printer, node->next);
  if (node->active.load(std::memory_order_acquire)) {
    node->handler(printer);
    kickSystemWatchdog();
  }
}

}  // namespace

ExitNode* addExitHandler(std::function<void()> handler) {
  return addToList(g_exitHandlers, std::move(handler));
}

ReportNode* addReportHandler(std::atomic<ReportNode*>& head, std::function<void(ExitInfoPrinter&)> handler) {
  return addToList(head, std::move(handler));
}

void runExitHandlers(ExitInfoPrinter& printer, ReportNode* head) { runOldestFirst(printer, head); }

ExitHandlerRegistered::~ExitHandlerRegistered() {
  release();
  // The report list is this object's own; only the exit-handler node stays, free for reuse.
  for (ReportNode* n = reportHandlers_.exchange(nullptr); n;) {
    ReportNode* next = n->next;
    delete n;
    n = next;
  }
}

void ExitHandlerRegistered::release() {
  if (node_) node_->active.store(0, std::memory_order_release);
  node_ = nullptr;
}

void ExitHandlerRegistered::registerHandlers() {
  release();
  node_ = addExitHandler([this] {
    PutcImpl out;
    ExitInfoPrinter printer(&out);
    runExitHandlers(printer, reportHandlers_.load(std::memory_order_acquire));
  });
}

void ExitHandlerRegistered::addReportHandler(std::function<void(ExitInfoPrinter&)> handler) {
  cal::cpudriver::addReportHandler(reportHandlers_, std::move(handler));
}

// ---- crash state -----------------------------------------------------------------------------------

namespace {

constexpr uint32_t kCrashMemoryBytes = 327680;
constexpr uint32_t kConsoleUart = 0xE0001000;
constexpr uint32_t kUartStatus = 0x2C, kUartFifo = 0x30;
constexpr uint32_t kUartTxEmpty = 1u << 3, kUartTxNearlyFull = 1u << 14;

// A cc resource over a standard monotonic one: releases nothing until the crash path resets it.
class CrashMemory : public cc::pmr::memory_resource {
 public:
  CrashMemory(void* buffer, size_t size, std::pmr::memory_resource* upstream) : mono_(buffer, size, upstream) {}
  std::pmr::memory_resource* standard() { return &mono_; }
  void reset() { mono_.release(); }

 private:
  void* do_allocate(uint32_t bytes, uint32_t alignment) override { return mono_.allocate(bytes, alignment); }
  void do_deallocate(void*, uint32_t, uint32_t) override {}
  bool do_is_equal(const cc::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::monotonic_buffer_resource mono_;
};

// The primary buffer; the secondary stands for the top of the heap section, which on the card is
// the last memory the heap would hand out.
alignas(std::max_align_t) unsigned char g_primaryBuffer[kCrashMemoryBytes];
alignas(std::max_align_t) unsigned char g_heapTailBuffer[kCrashMemoryBytes];
CrashMemory g_secondary(g_heapTailBuffer, sizeof g_heapTailBuffer, std::pmr::null_memory_resource());
CrashMemory g_primary(g_primaryBuffer, sizeof g_primaryBuffer, g_secondary.standard());

std::atomic<uint16_t> g_abortOwner{0xFFFF};
bool g_polledConsole = false;
cc::pmr::unique_ptr<cal::fs::CrashFs> g_crashFs;
cc::pmr::unique_ptr<CrashFlashHandler::Writer> g_writer;
// Set while the writer drives the flash: a fault in there must not send the re-entry back into it.
bool g_writerBusy = false;
void (*g_restrictWrite)(const char* volume) = nullptr;

struct WriterUse {
  WriterUse() { g_writerBusy = true; }
  ~WriterUse() { g_writerBusy = false; }
};

void polledPutc(char c) {
  while (Xil_In32(kConsoleUart + kUartStatus) & kUartTxNearlyFull) {
  }
  Xil_Out32(kConsoleUart + kUartFifo, static_cast<uint8_t>(c));
}

void waitTransmitterEmpty() {
  if (!g_polledConsole) return;
  while (!(Xil_In32(kConsoleUart + kUartStatus) & kUartTxEmpty)) {
  }
}

void busyWaitOneSecond() {
  XTime start;
  XTime now;
  XTime_GetTime(&start);
  do {
    XTime_GetTime(&now);
  } while (now - start < COUNTS_PER_SECOND);
}

void closeWriter() {
  if (g_writerBusy) {
    // The fault came from the writer or the flash: drop it without touching the flash again.
    (void)g_writer.release();
    (void)g_crashFs.release();
    exitHandlerPuts("Flash writer failed\r\n");
    return;
  }
  if (!g_writer) {
    exitHandlerPuts("Flash writer failed\r\n");
  } else {
    bool closed;
    {
      WriterUse use;
      closed = g_writer->close();
    }
    if (!closed) exitHandlerPuts("Flash writer close fail\r\n");
    exitHandlerPuts("Flash writer error status: ");
    const char* status = g_writer->status();
    exitHandlerPuts(status ? status : "n/a");
    exitHandlerPuts("\r\n");
  }
  {
    WriterUse use;  // the destructors close what is left
    g_writer.reset();
    g_crashFs.reset();
  }
}

void firstEntry() {
  g_polledConsole = true;
  XTime start;
  XTime_GetTime(&start);

  {
    WriterUse use;
    g_writer.reset();
    g_crashFs.reset();
  }
  g_primary.reset();
  g_secondary.reset();

  try {
    if (cal::fs::CrashFsFactory factory = cal::fs::crashFsFactory()) g_crashFs = factory(&g_primary);
    g_writer = cc::pmr::make_unique<CrashFlashHandler::Writer>(&g_primary, g_crashFs.get(), &g_primary, 100);
  } catch (const std::bad_alloc&) {
    g_writer.reset();
  }
  if (!g_writer) exitHandlerPuts("Flash writer init failed: n/a\r\n");

  kickSystemWatchdog();
  for (ExitNode* n = g_exitHandlers.load(std::memory_order_acquire); n; n = n->next) {
    if (!n->active.load(std::memory_order_acquire)) continue;
    n->handler();
    if (SystemWatchdog* w = currentSystemWatchdog()) w->kick();
  }
  closeWriter();
}

}  // namespace

void ExitHandler::PutcImpl::putc(char c) { exitHandlerPutc(c); }

void exitHandlerPutc(char c) {
  if (g_polledConsole) polledPutc(c);
  if (g_writer && !g_writerBusy) {
    WriterUse use;
    g_writer->putc(c);
  }
}

void exitHandlerPuts(const char* text) {
  for (; *text; ++text) exitHandlerPutc(*text);
}

void setRestartWriteRestrict(void (*restrict)(const char* volume)) { g_restrictWrite = restrict; }

uintptr_t savedStackPointer(unsigned core) { return core < 2 ? crashSavedStackPointers[core] : 0; }

uint16_t abortOwner() { return g_abortOwner.load(); }

void crashResetForBoot() {
  // A reset clears the card's memory: the last boot's registrations are gone. Their nodes are kept
  // aside, as objects of that boot may still mark theirs free.
  static auto* abandoned = new std::vector<ExitNode*>;  // never freed, like the nodes
  if (ExitNode* old = g_exitHandlers.exchange(nullptr)) abandoned->push_back(old);
  (void)g_writer.release();  // its memory is the crash buffer's, reset at the next crash
  (void)g_crashFs.release();
  g_writerBusy = false;
  g_polledConsole = false;
  crashSavedStackPointers[0] = crashSavedStackPointers[1] = 0;
  g_abortOwner.store(0xFFFF);
}

namespace {
// The board support's abort runs the crash path.
void abortHook() { local_abort(); }
const bool g_hookInstalled = (BSP_AbortHook = abortHook, true);
}  // namespace

}  // namespace cal::cpudriver

using namespace cal::cpudriver;

extern "C" void local_abort(void) {
  (void)CPU_SR_Save();
  const auto core = static_cast<uint16_t>(BSP_ReadMpidr() & 0xFu);
  // No exception entry saves a stack pointer on the host: the deepest frame we know stands in.
  unsigned char here;
  if (core < 2 && crashSavedStackPointers[core] == 0) crashSavedStackPointers[core] = reinterpret_cast<uintptr_t>(&here);

  uint16_t owner = 0xFFFF;
  if (!g_abortOwner.compare_exchange_strong(owner, core)) {
    if (owner != core) {
      for (;;) BSP_Sleep(1);
    }
    exitHandlerPuts("** aborting during abort!!**\r\n");
    closeWriter();
  } else {
    try {
      firstEntry();
    } catch (...) {
      BSP_Abort();  // takes the re-entry path
    }
  }

  exitHandlerPuts("Restart in 30 seconds");
  for (int i = 0; i < 30; ++i) {
    exitHandlerPutc('.');
    waitTransmitterEmpty();
    busyWaitOneSecond();
    kickSystemWatchdog();
  }
  restart();
}

extern "C" void restart(void) {
  if (void (*restrictWrite)(const char*) = g_restrictWrite) {
    restrictWrite("flash0");
    restrictWrite("flash1");
  }
  (void)CPU_SR_Save();
  cal::kernel::slcrUnlocked(Xil_Out32, [] {
    Xil_Out32(0xE000A204, Xil_In32(0xE000A204) | (1u << 15));
    Xil_Out32(0xE000A208, Xil_In32(0xE000A208) | (1u << 15));
    Xil_Out32(0xE000A040, Xil_In32(0xE000A040) | (1u << 15));
    Xil_Out32(cal::kernel::kSlcrMioPin15, 0x600);  // MIO 15 as GPIO
  });
  for (;;) {
    // Waiting for the reset; reading the timer lets the board end the boot.
    XTime now;
    XTime_GetTime(&now);
  }
}
