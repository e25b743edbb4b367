// "profiling mem", "sfr" and the registration of the platform layer's diagnostic commands.
#include <cinttypes>
#include <string>

#include "cal/kernel/HeapProfiler.h"

namespace cal::kernel {

namespace {

// All members are zero until setLinkerSymbols stores a copy. Before that, summary reports 0 for
// each size and verbose prints 0x0 for each address.
LinkerSymbols g_symbols{};

std::string number(uintptr_t v) { return std::to_string(v); }

// The longest result for a 64-bit address is "0x", 16 digits and the terminator, 19 bytes, so the
// buffer of 24 holds it.
std::string hexAddress(uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, v);
  return buf;
}

// An end at or below the start gives 0. Without the test the unsigned subtraction would wrap to a
// huge size: 0x2000 to 0x1000 gives 0 here, 0x1000 to 0x1800 gives 0x800.
uintptr_t span(uintptr_t start, uintptr_t end) { return end > start ? end - start : 0; }

// Works from differences of the stored symbols alone and looks at no memory. Each figure is in
// bytes, and a region whose symbols are unset or reversed adds nothing to its sum.
std::string summary() {
  const LinkerSymbols& s = g_symbols;
  const uintptr_t text = span(s.textMemBase, s.textMemEnd);
  const uintptr_t rodata = span(s.rodataStart, s.rodataEnd);
  // Sums six separate regions instead of taking one difference from first to last, so gaps and
  // other sections lying between them are not counted.
  const uintptr_t other = span(s.initStart, s.initEnd) + span(s.finiStart, s.finiEnd) + span(s.dataStart, s.dataEnd) +
                          span(s.fixupStart, s.fixupEnd) + span(s.sdataStart, s.sdataEnd) +
                          span(s.tdataStart, s.tdataEnd);
  const uintptr_t zero = span(s.sbssStart, s.sbssEnd) + span(s.tbssStart, s.tbssEnd) + span(s.bssStart, s.bssEnd);
  // The mode stacks sit between the heap and the end of the image.
  const uintptr_t stacks = span(s.heapEnd, s.end);
  const uintptr_t heap = span(s.heapStart, s.heapEnd);
  // The total is the sum of the six figures above it, not the distance from the first to the last
  // address. The uncached region is not in it; its bounds appear in the verbose list.
  return "Prints the sizes of memory regions in bytes"
         "\n\rFirmware intructions size          = " + number(text) +
         "\n\rRead only data size                = " + number(rodata) +
         "\n\rOther data                         = " + number(other) +
         "\n\rZero initialized static data       = " + number(zero) +
         "\n\rInitialization time stack(s) space = " + number(stacks) +
         "\n\rHeap size                          = " + number(heap) +
         "\n\rTotal memory used                  = " + number(text + rodata + other + zero + stacks + heap);
}

// Prints the raw symbols without span, so a reversed or unset pair that summary shows as 0 can be
// recognised here by its addresses.
std::string verbose() {
  const LinkerSymbols& s = g_symbols;
  // The order of the entries is the order of the output. Each label but the first begins with its
  // own line break, so a new entry placed at the front has to take over the form without one.
  const std::pair<const char*, uintptr_t> lines[] = {
      {"__ps7_ddr_base_addr = ", s.ps7DdrBase},
      {"\n\r__text_mem_base = ", s.textMemBase},
      {"\n\r__text_mem_end = ", s.textMemEnd},
      {"\n\r__init_start = ", s.initStart},
      {"\n\r__init_end = ", s.initEnd},
      {"\n\r__fini_start = ", s.finiStart},
      {"\n\r__fini_end = ", s.finiEnd},
      {"\n\r__rodata_start = ", s.rodataStart},
      {"\n\r__rodata_end = ", s.rodataEnd},
      {"\n\r__data_start = ", s.dataStart},
      {"\n\r__data_end = ", s.dataEnd},
      {"\n\r__fixup_start = ", s.fixupStart},
      {"\n\r__fixup_end = ", s.fixupEnd},
      {"\n\r__sdata_start = ", s.sdataStart},
      {"\n\r__sdata_end = ", s.sdataEnd},
      {"\n\r__sbss_start = ", s.sbssStart},
      {"\n\r__sbss_end = ", s.sbssEnd},
      {"\n\r__tdata_start = ", s.tdataStart},
      {"\n\r__tdata_end = ", s.tdataEnd},
      {"\n\r__tbss_start = ", s.tbssStart},
      {"\n\r__tbss_end = ", s.tbssEnd},
      {"\n\r__bss_start = ", s.bssStart},
      {"\n\r__bss_end = ", s.bssEnd},
      {"\n\r_stack_end = ", s.stackEnd},
      {"\n\r_irq_stack_end = ", s.irqStackEnd},
      {"\n\r_supervisor_stack_end = ", s.supervisorStackEnd},
      {"\n\r_abort_stack_end = ", s.abortStackEnd},
      {"\n\r_fiq_stack_end = ", s.fiqStackEnd},
      {"\n\r_undef_stack_end = ", s.undefStackEnd},
      {"\n\r_heap_start = ", s.heapStart},
      {"\n\r_heap_end = ", s.heapEnd},
      {"\n\r__uncached_data_start = ", s.uncachedStart},
      {"\n\r__unchached_data_end = ", s.uncachedEnd},
      {"\n\r_end = ", s.end},
      {"\n\rps7_ddr_end_addr = ", s.ps7DdrEnd},
  };
  std::string text;
  for (const auto& [label, value] : lines) text += label + hexAddress(value);
  return text;
}

// No special function registers on this card: the group only says so.
class SfrCommandMeta : public cc::shell::ICommand {
 public:
  void execute(const cc::shell::CommandArguments&, cc::shell::IShellView& view, cc::shell::IShellMenu*) override {
    view.print("%s", "Command group \"sfr\" disabled, no Special Function Registers are available.");
  }
  void argumentAssistance(const cc::shell::CommandArguments&, std::vector<std::string>&) override {}
  std::string shortDescription() override { return "Special Function Register access"; }
  std::string help() override { return "Special Function Register access"; }
};

// Returns null when there is no registry, and the command object is then released with the shared
// pointer. Otherwise the caller owns the handle that the registry returns.
std::unique_ptr<cc::shell::ICommandRegistration> registerWith(const char* name, std::shared_ptr<cc::shell::ICommand> cmd) {
  cc::shell::ICommandRegistry* registry = cc::shell::CommandRegistry::get();
  return registry ? registry->registerCommand(name, std::move(cmd)) : nullptr;
}

}  // namespace

void setLinkerSymbols(const LinkerSymbols& symbols) { g_symbols = symbols; }

// Looks at the first argument alone: none gives the sizes, "verbose" the addresses, another word
// the error text. Further arguments are ignored. The count is tested before at(0) is reached.
void MemStatCmd::execute(const cc::shell::CommandArguments& arguments, cc::shell::IShellView& view,
                         cc::shell::IShellMenu*) {
  std::string text;
  if (arguments.count() == 0) {
    text = summary();
  } else if (arguments.at(0) == "verbose") {
    text = verbose();
  } else {
    text = "profling mem: unknown command";
  }
  // The text goes through "%s" so that a percent sign in it could not be taken for a format.
  view.print("%s", text.c_str());
}

// Offers the same word whatever has been typed so far. It has to match the literal that execute
// compares with.
void MemStatCmd::argumentAssistance(const cc::shell::CommandArguments&, std::vector<std::string>& words) {
  words.emplace_back("verbose");
}

std::string MemStatCmd::shortDescription() { return "list memory mapping"; }

std::string MemStatCmd::help() {
  return "list memory mapping \n use \"profiling mem verbose\" to get address based overview of memory usages";
}

std::vector<std::unique_ptr<cc::shell::ICommandRegistration>> registerProfilingCommands() {
  std::vector<std::unique_ptr<cc::shell::ICommandRegistration>> handles;
  // Leaving here gives the caller an empty list instead of two null handles.
  if (!cc::shell::CommandRegistry::get()) return handles;
  handles.push_back(registerWith("profiling mem", std::make_shared<MemStatCmd>()));
  handles.push_back(registerWith("profiling heap", std::make_shared<MallocStatCmd>()));
  return handles;
}

std::unique_ptr<cc::shell::ICommandRegistration> registerSfrCommand() {
  return registerWith("sfr", std::make_shared<SfrCommandMeta>());
}

}  // namespace cal::kernel
