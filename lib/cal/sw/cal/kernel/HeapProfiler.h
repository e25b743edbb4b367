// Heap statistics and a heap profiler that records live allocations with their thread and call
// stack, and the diagnostic shell commands over them. Nothing is recorded until a profiler exists
// and has been started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/shell/ICommand.h"

namespace cal::kernel {

// More records than this are not kept: each costs memory on both the live and the snapshot side.
constexpr uint32_t kHeapProfilerMaxRecords = 10000;

std::string createHeapProfiler(uint32_t maxRecords);
std::string takeSnapshot();
std::string getHeapAllocDetails(uint32_t first, uint32_t count);

// The allocator's hook for every successful allocation, under the allocator lock.
void heapProfilerAllocHook(void* p);
// Records an allocation with the return addresses found between stackFrom and stackTop (words).
void heapProfilerRecord(void* p, const uint32_t* stackFrom, const uint32_t* stackTop);

// Live records (for tests and the dump).
uint32_t heapProfilerLiveCount();
// A new boot of the simulated board in the same process: the profiler is gone.
void heapProfilerResetForBoot();

// The runtime library's allocation summary.
std::string heapStatistics();

class MallocStatCmd : public cc::shell::ICommand {
 public:
  void execute(const cc::shell::CommandArguments& arguments, cc::shell::IShellView& view,
               cc::shell::IShellMenu* menu) override;
  void argumentAssistance(const cc::shell::CommandArguments& arguments, std::vector<std::string>& words) override;
  std::string shortDescription() override;
  std::string help() override;
};

// Section bounds of the program image, as the linker script names them.
struct LinkerSymbols {
  uintptr_t ps7DdrBase, textMemBase, textMemEnd;
  uintptr_t initStart, initEnd, finiStart, finiEnd, rodataStart, rodataEnd, dataStart, dataEnd;
  uintptr_t fixupStart, fixupEnd, sdataStart, sdataEnd, sbssStart, sbssEnd, tdataStart, tdataEnd;
  uintptr_t tbssStart, tbssEnd, bssStart, bssEnd;
  uintptr_t stackEnd, irqStackEnd, supervisorStackEnd, abortStackEnd, fiqStackEnd, undefStackEnd;
  uintptr_t heapStart, heapEnd, uncachedStart, uncachedEnd, end, ps7DdrEnd;
};
// The board start-up supplies the image's symbols; all zero until then.
void setLinkerSymbols(const LinkerSymbols& symbols);

class MemStatCmd : public cc::shell::ICommand {
 public:
  void execute(const cc::shell::CommandArguments& arguments, cc::shell::IShellView& view,
               cc::shell::IShellMenu* menu) override;
  void argumentAssistance(const cc::shell::CommandArguments& arguments, std::vector<std::string>& words) override;
  std::string shortDescription() override;
  std::string help() override;
};

// Registers "profiling heap" and "profiling mem", or "sfr"; empty handles while no registry is installed.
std::vector<std::unique_ptr<cc::shell::ICommandRegistration>> registerProfilingCommands();
std::unique_ptr<cc::shell::ICommandRegistration> registerSfrCommand();

}  // namespace cal::kernel
