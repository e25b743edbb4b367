// The crash path: the report printer, the crash-report handler lists, and the way every fatal fault
// ends (report on the polled console and in the crash dump, handlers, countdown, board restart).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace cal::cpudriver {

// Prints the crash report character by character; allocates nothing.
class ExitInfoPrinter {
 public:
  class IPutc {
   public:
    virtual ~IPutc() = default;
    virtual void putc(char c) = 0;
  };

  explicit ExitInfoPrinter(IPutc* out) : out_(out) {}

  void printChar(char c);
  // At most 500 characters; a null pointer prints "NULLPTR".
  void printString(const char* text);
  void printNewLine();
  void printInt(int32_t value);
  void printInt64(int64_t value);
  // Base 10 prints decimal, any other base upper-case hexadecimal.
  void printNumber(unsigned base, uint64_t value);

 private:
  IPutc* out_;
};

// Node of the lock-free handler lists; claimed guards a reuse against a concurrent one.
template <class Handler>
struct HandlerNode {
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> claimed{0};
  Handler handler;
  HandlerNode* next = nullptr;
};

using ExitNode = HandlerNode<std::function<void()>>;
using ReportNode = HandlerNode<std::function<void(ExitInfoPrinter&)>>;

class ExitHandler {
 public:
  // Sends the report to the polled console and the crash dump.
  class PutcImpl : public ExitInfoPrinter::IPutc {
   public:
    void putc(char c) override;
  };

  virtual ~ExitHandler() = default;
};

// An exit handler whose body runs this object's crash-report handlers (oldest first).
class ExitHandlerRegistered : public ExitHandler {
 public:
  ExitHandlerRegistered() = default;
  ~ExitHandlerRegistered() override;
  ExitHandlerRegistered(const ExitHandlerRegistered&) = delete;
  ExitHandlerRegistered& operator=(const ExitHandlerRegistered&) = delete;

  // Puts this object's handler into the program-wide exit-handler list.
  void registerHandlers();
  // Adds a crash-report handler to this object's list.
  void addReportHandler(std::function<void(ExitInfoPrinter&)> handler);
  // Marks this object's exit-handler node free again.
  void release();

 private:
  std::atomic<ReportNode*> reportHandlers_{nullptr};
  ExitNode* node_ = nullptr;
};

// Adds a handler to a list: reuses a free node or pushes a new one at the head.
ExitNode* addExitHandler(std::function<void()> handler);
ReportNode* addReportHandler(std::atomic<ReportNode*>& head, std::function<void(ExitInfoPrinter&)> handler);

// Runs the active handlers of a list from the oldest registration to the newest, kicking the
// system watchdog after each.
void runExitHandlers(ExitInfoPrinter& printer, ReportNode* head);

void exitHandlerPutc(char c);
void exitHandlerPuts(const char* text);

// Run by restart before the board is reset, with the volume name ("flash0", "flash1"); the volume
// bring-up installs its write restriction here. It must take no kernel lock.
void setRestartWriteRestrict(void (*restrict)(const char* volume));

// The core's stack pointer as the crash entry saved it (0: none saved).
uintptr_t savedStackPointer(unsigned core);
// Whether the crash path has been entered, and on which core (0xFFFF: no crash).
uint16_t abortOwner();

// A new boot of the simulated board in the same process: no crash is being handled and no exit
// handler is registered.
void crashResetForBoot();

}  // namespace cal::cpudriver

extern "C" {
// Every fatal fault ends here. Never return.
[[noreturn]] void local_abort(void);
[[noreturn]] void restart(void);
// Written by the crash entries before local_abort runs.
extern uintptr_t crashSavedStackPointers[2];
}
