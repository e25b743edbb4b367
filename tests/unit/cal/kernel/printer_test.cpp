// The crash report's printer and the registration lists of the crash-report handlers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "capture.h"
#include "cal/kernel/ExitHandler.h"

using cal::cpudriver::ExitInfoPrinter;

namespace {

// Plain function pointers suffice for the print step because the lambdas in the table capture
// nothing.
struct PrintCase {
  const char* name;
  void (*print)(ExitInfoPrinter&);
  std::string expected;
};

// Longer than the 500 characters printString passes on, and at namespace scope so that the
// captureless lambdas can name it.
const std::string k600(600, 'x');

// The smallest int32 and int64 values have no positive counterpart, so a printer that simply
// negated them in signed arithmetic would overflow. Zero needs its own rows because a digit loop
// that stops at zero would print nothing.
TEST(ExitInfoPrinter, PrintsEachFormExactly) {
  const PrintCase cases[] = {
      {"null string", [](ExitInfoPrinter& p) { p.printString(nullptr); }, "NULLPTR"},
      {"long string cut", [](ExitInfoPrinter& p) { p.printString(k600.c_str()); }, std::string(500, 'x')},
      {"new line", [](ExitInfoPrinter& p) { p.printNewLine(); }, "\r\n"},
      {"int min", [](ExitInfoPrinter& p) { p.printInt(std::numeric_limits<int32_t>::min()); }, "-2147483648"},
      {"int zero", [](ExitInfoPrinter& p) { p.printInt(0); }, "0"},
      {"int64 min", [](ExitInfoPrinter& p) { p.printInt64(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"int64 max", [](ExitInfoPrinter& p) { p.printInt64(std::numeric_limits<int64_t>::max()); },
       "9223372036854775807"},
      {"hex 255", [](ExitInfoPrinter& p) { p.printNumber(16, 255); }, "FF"},
      {"hex zero", [](ExitInfoPrinter& p) { p.printNumber(16, 0); }, "0"},
      {"other base is hex", [](ExitInfoPrinter& p) { p.printNumber(8, 0xABCDEF); }, "ABCDEF"},
      {"decimal u64 max", [](ExitInfoPrinter& p) { p.printNumber(10, UINT64_MAX); }, "18446744073709551615"},
      {"hex u64 max", [](ExitInfoPrinter& p) { p.printNumber(16, UINT64_MAX); }, "FFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps one row's text out of the next comparison.
    Capture out;
    ExitInfoPrinter printer(&out);
    c.print(printer);
    EXPECT_EQ(out.text, c.expected) << c.name;
  }
}

TEST(CrashReportHandlers, RunOldestFirstAndFreedNodesAreReused) {
  std::atomic<cal::cpudriver::ReportNode*> head{nullptr};
  auto* first = cal::cpudriver::addReportHandler(head, [](ExitInfoPrinter& p) { p.printString("1"); });
  auto* second = cal::cpudriver::addReportHandler(head, [](ExitInfoPrinter& p) { p.printString("2"); });
  auto* third = cal::cpudriver::addReportHandler(head, [](ExitInfoPrinter& p) { p.printString("3"); });
  Capture out;
  ExitInfoPrinter printer(&out);
  cal::cpudriver::runExitHandlers(printer, head.load());
  EXPECT_EQ(out.text, "123");

  // Clearing active takes the handler out of the run but leaves its node linked, so the list can
  // still be walked while handlers come and go.
  second->active.store(0);
  out.text.clear();
  cal::cpudriver::runExitHandlers(printer, head.load());
  EXPECT_EQ(out.text, "13");

  // The freed node takes the next registration and is left unclaimed for the one after.
  auto* reused = cal::cpudriver::addReportHandler(head, [](ExitInfoPrinter& p) { p.printString("4"); });
  EXPECT_EQ(reused, second);
  EXPECT_EQ(reused->claimed.load(), 0);
  out.text.clear();
  cal::cpudriver::runExitHandlers(printer, head.load());
  // The run order follows the node's place in the list, not the time of registration: "4" was
  // added last but sits in the second node, between 1 and 3.
  EXPECT_EQ(out.text, "143");

  for (auto* n : {first, second, third}) n->active.store(0);
  auto* again = cal::cpudriver::addReportHandler(head, [](ExitInfoPrinter&) {});
  // With three free nodes, whichever is picked is acceptable; the point is that no fourth node is
  // allocated.
  EXPECT_TRUE(again == first || again == second || again == third);
  for (auto* n = head.load(); n;) {
    // The successor is read before the delete, since the node's memory is gone afterwards.
    auto* next = n->next;
    delete n;
    n = next;
  }
}

}  // namespace
