// Collects what a crash-report printer sends.
#pragma once

#include <string>

#include "cal/kernel/ExitHandler.h"

struct Capture : cal::cpudriver::ExitInfoPrinter::IPutc {
  void putc(char c) override { text += c; }
  std::string text;
};
