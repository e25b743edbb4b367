/*
 * Keeps a fixed-size table of heap allocations, each with its thread, size, time and likely
 * callers, and gives a shell command to control and read it. Creating the profiler installs two
 * allocator hooks: the allocation hook fills a free slot once recording has been started, and the
 * free hook marks the slot with the same address unused. Reads work on a copy, so a snapshot has
 * to be taken before they show any recorded data. Hooks and commands share one profiler pointer
 * and a busy flag that stops the recording step from re-entering itself.
 */
#include "cal/kernel/HeapProfiler.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <sstream>

#include "cal/kernel/CalRuntimeContext.h"
#include "os.h"
#include "xtime_l.h"

namespace cal::kernel {

namespace {

constexpr uint32_t kCodeStart = 0x03D00000, kCodeEnd = 0x03E32E6C;
constexpr unsigned kReturnAddresses = 9;
// Tested before a record is added, so a reply can exceed this length by part of its last record.
constexpr size_t kDetailsLimit = 1019;

struct AllocationRecord {
  char name[8];
  uintptr_t address;
  uint32_t sizeWord;
  uint64_t time;
  uint32_t returns[kReturnAddresses];
  bool inUse;
};

// Half-open: {100, 200} holds 100 and 199 but not 200. The ordering ignores active, so a set keeps
// one entry per start and end pair.
struct Range {
  uint32_t start, end;
  bool active;
  bool operator<(const Range& o) const { return start != o.start ? start < o.start : end < o.end; }
  bool holds(uint32_t a) const { return active && a >= start && a < end; }
};

struct HeapProfiler {
  explicit HeapProfiler(uint32_t max) : live(max), snapshot(max), maxRecords(max) {}
  // Both tables get their full size at construction, so neither storing a record nor copying to
  // the snapshot has to grow a vector.
  std::vector<AllocationRecord> live, snapshot;  // value-initialised: zero-filled
  uint32_t liveCount = 0;
  uint32_t maxRecords;
  uint64_t snapshotTime = 0;
  bool active = false;
  std::set<Range> addressBlacklist, skipList;
  std::set<std::string> threadBlacklist;
};

HeapProfiler* g_profiler = nullptr;
// Set while the profiler itself runs or changes its lists: an allocation made then is not recorded.
std::atomic<bool> g_busy{false};

struct Busy {
  // exchange returns the previous value, so entered is true only for the holder that found the
  // flag clear. A nested Busy gets false, and its destructor leaves the flag set for the outer
  // one.
  Busy() : entered(!g_busy.exchange(true)) {}
  ~Busy() {
    if (entered) g_busy.store(false);
  }
  const bool entered;
};

uint64_t now() {
  XTime t;
  XTime_GetTime(&t);
  return t;
}

// The usable size can be larger than the size the caller asked for, because the allocator rounds
// up.
uint32_t sizeWord(void* p) {
  // The allocator's own record of the chunk, as its header word holds it.
  return static_cast<uint32_t>(malloc_usable_size(p));
}

bool inRanges(const std::set<Range>& ranges, uint32_t a) {
  return std::any_of(ranges.begin(), ranges.end(), [a](const Range& r) { return r.holds(a); });
}

// Clears only inUse and the count. The other fields stay until the slot is reused, so a later
// snapshot still lists the freed allocation with "allocated:0". An address that was never recorded
// matches nothing and is ignored.
void freeHook(void* p) {
  HeapProfiler* prof = g_profiler;
  if (!prof || !p) return;
  for (auto& r : prof->live) {
    if (r.inUse && r.address == reinterpret_cast<uintptr_t>(p)) {
      r.inUse = false;
      --prof->liveCount;
      return;
    }
  }
}

// Reads decimal, so shell addresses are given in decimal: "64000000" becomes 0x03D09000. A word
// that does not start with a number gives 0.
uint32_t parse(const std::string& word) {
  std::istringstream in(word);
  unsigned long value = 0;
  in >> value;
  return static_cast<uint32_t>(value);
}

std::string hex(uint64_t v) {
  std::ostringstream out;
  out << std::hex << std::uppercase << v;
  return out.str();
}

}  // namespace

std::string createHeapProfiler(uint32_t maxRecords) {
  if (g_profiler) return "Profiler already created";
  Busy busy;
  // The new profiler starts inactive: the hooks run from here on, but nothing is stored until
  // "start" sets active.
  g_profiler = new HeapProfiler(std::min(maxRecords, kHeapProfilerMaxRecords));
  heapProfilerFreeHook = freeHook;
  heapProfilerAllocationHook = heapProfilerAllocHook;
  return "Profiler created";
}

std::string takeSnapshot() {
  HeapProfiler* prof = g_profiler;
  if (!prof) return "Please create profiler first";
  uint32_t live;
  {
    AllocatorLock lock;
    // Taken under the same lock as the copy, so no copied record is newer than the snapshot and
    // the age subtraction cannot wrap.
    prof->snapshotTime = now();
    std::copy(prof->live.begin(), prof->live.end(), prof->snapshot.begin());
    live = prof->liveCount;
  }
  // Sorts oldest first. Slots that were never used have time 0 and come before all real records:
  // with 200 slots and 3 recorded allocations, those are at indexes 197 to 199.
  std::stable_sort(prof->snapshot.begin(), prof->snapshot.end(),
                   [](const AllocationRecord& a, const AllocationRecord& b) { return a.time < b.time; });
  return "Snap taken size:" + std::to_string(live);
}

std::string getHeapAllocDetails(uint32_t first, uint32_t count) {
  HeapProfiler* prof = g_profiler;
  if (!prof) return "Profiler not created , create it first";
  std::string text = "Heap Profile Data \r\n";
  // Indexes count from 0. The sum is formed in 64 bits so that a large first plus count does not
  // wrap to a small end, and maxRecords bounds the access to the snapshot.
  for (uint64_t i = first; i < uint64_t{first} + count && i < prof->maxRecords && text.size() <= kDetailsLimit; ++i) {
    const AllocationRecord& r = prof->snapshot[i];
    // Age is in raw timer ticks, measured back from the snapshot and not from the time of this
    // read.
    text += "address:" + hex(r.address) + " allocated:" + std::to_string(r.inUse) + " Name:" + r.name +
            " Age:" + std::to_string(prof->snapshotTime - r.time) + " size:" + std::to_string(r.sizeWord) +
            " Stacktrace:";
    for (uint32_t a : r.returns)
      if (a != 0) text += hex(a) + " ";
    text += "\r\n";
  }
  return text;
}

// Builds the record in a local and copies it to the slot last, so the early returns for
// blacklisted threads and addresses leave the table and the count unchanged. When the table is
// full, the allocation goes unrecorded.
void heapProfilerRecord(void* p, const uint32_t* stackFrom, const uint32_t* stackTop) {
  HeapProfiler* prof = g_profiler;
  if (!prof || !prof->active || !p) return;
  Busy busy;
  if (!busy.entered) return;
  auto slot = std::find_if(prof->live.begin(), prof->live.end(), [](const AllocationRecord& r) { return !r.inUse; });
  if (slot == prof->live.end()) return;
  AllocationRecord r{};
  const OS_TCB* cur = OSTCBCurPtr;
  if (cur && cur->NamePtr) {
    // The lookup builds a temporary std::string, which may itself allocate for a long name; the
    // nested hook call then finds the busy flag set and returns.
    if (prof->threadBlacklist.count(cur->NamePtr) != 0) return;
    // Copies at most 7 characters; the eighth byte stays zero from the initialisation and ends the
    // name.
    std::strncpy(r.name, cur->NamePtr, 7);
  }
  r.address = reinterpret_cast<uintptr_t>(p);
  r.sizeWord = sizeWord(p);
  r.time = now();
  unsigned stored = 0;
  for (const uint32_t* w = stackFrom; w && w < stackTop && stored < kReturnAddresses; ++w) {
    const uint32_t a = *w;
    // There is no frame unwinding: any stack word strictly between the code bounds counts as a
    // return address, so a leftover value can appear in the trace too.
    if (a <= kCodeStart || a >= kCodeEnd) continue;
    // A blacklisted address drops the whole allocation, while a skipped one only leaves the trace
    // and uses none of the nine places. The blacklist is tested first and so wins for an address
    // in both lists. Words after the ninth stored address are not examined.
    if (inRanges(prof->addressBlacklist, a)) return;
    if (inRanges(prof->skipList, a)) continue;
    r.returns[stored++] = a;
  }
  r.inUse = true;
  *slot = r;
  ++prof->liveCount;
}

void heapProfilerAllocHook(void* p) {
  const OS_TCB* cur = OSTCBCurPtr;
  if (!g_profiler || !cur || !cur->StkBasePtr) return;
  const uint32_t here = 0;
  // The address of a local marks the current stack depth. The stack grows downwards, so the
  // callers' frames lie between here and top. If this is not the task's stack, the range becomes
  // empty and the allocation is recorded without a trace.
  const uint32_t* sp = &here;
  const uint32_t* top = cur->StkBasePtr + cur->StkSize;
  // Only a stack that is the task's own can be walked.
  if (sp < cur->StkBasePtr || sp >= top) sp = top;
  heapProfilerRecord(p, sp, top);
}

uint32_t heapProfilerLiveCount() { return g_profiler ? g_profiler->liveCount : 0; }

// With the pointer null again, createHeapProfiler can succeed once more.
void heapProfilerResetForBoot() {
  delete g_profiler;
  g_profiler = nullptr;
  heapProfilerFreeHook = nullptr;
  heapProfilerAllocationHook = nullptr;
}

std::string heapStatistics() {
  // Read under the allocator lock, so no task is halfway through changing the heap.
  const HeapFigures m = [] {
    // The lock is released when the lambda returns, before the text is built, because building
    // strings allocates.
    AllocatorLock lock;
    return heapFigures();
  }();
  return "Max heap size = " + std::to_string(kHeapSectionBytes) + "\n\rtotal space allocated from system = " +
         std::to_string(m.arena) + "\n\rnumber of non-inuse chunks = " + std::to_string(m.ordblks) +
         "\n\rnumber of mmapped regions = " + std::to_string(m.hblks) + "\n\rtotal space in mmapped regions = " +
         std::to_string(m.hblkhd) + "\n\rtotal allocated space = " + std::to_string(m.uordblks) +
         "\n\rtotal non-inuse space = " + std::to_string(m.fordblks) +
         "\n\rtop-most, releasable (via malloc_trim) space = " + std::to_string(m.keepcost);
}

// ---- "profiling heap" ------------------------------------------------------------------------------

namespace {

const char kHeapUsage[] =
    "Heap Profiling commands :\r\n"
    "use \"profiling heap status \" to print the heap statistics\r\n"
    "use \"profiling heap start \" to start recording allocations\r\n"
    "use \"profiling heap stop \" to stop recording allocations\r\n"
    "use \"profiling heap read 1 10 \" to read 10 elements of the snapshot from element 1\r\n"
    "use \"profiling heap snap \" to take a snapshot of the recorded allocations\r\n"
    "use \"profiling heap create 200 \" to create a profiler with maximum size of 200 elements\r\n"
    "use \"profiling heap blacklist address size \" to drop allocations made from an address range\r\n"
    "use \"profiling heap blacklist thread name \" to drop allocations made by a thread\r\n"
    "use \"profiling heap skip address size \" to leave an address range out of the stack traces\r\n";

// Needs an existing profiler, which heapCommand checks before calling. Busy keeps the set's own
// node allocation from being recorded while the set is changing.
std::string addRange(std::set<Range> HeapProfiler::*list, uint32_t start, uint32_t size, const char* answer) {
  Busy busy;
  // Caps the end instead of letting it wrap: start 0xFFFFFFF0 with size 0x20 ends at 0xFFFFFFFF.
  // Size 0 gives a range that holds nothing.
  const uint64_t end = std::min<uint64_t>(uint64_t{start} + size, UINT32_MAX);
  (g_profiler->*list).insert(Range{start, static_cast<uint32_t>(end), true});
  return answer;
}

std::string heapCommand(const cc::shell::CommandArguments& a) {
  const std::string verb = a.at(0);
  if (verb == "create") return createHeapProfiler(a.count() > 1 ? parse(a.at(1)) : 200);
  if (verb == "status") return heapStatistics();
  // Unknown verbs are answered before the profiler check, so a mistyped command is reported as
  // such even when no profiler exists. "create" and "status" are handled earlier because they need
  // none.
  const bool known = verb == "start" || verb == "stop" || verb == "snap" || verb == "read" || verb == "blacklist" ||
                     verb == "skip";
  if (!known) return "profling heap: unknown command";
  if (!g_profiler) return "Please create profiler first";
  if (verb == "start" || verb == "stop") {
    g_profiler->active = verb == "start";
    return verb == "start" ? "Profiling started" : "Profiling stopped";
  }
  if (verb == "snap") return takeSnapshot();
  if (verb == "read") return getHeapAllocDetails(parse(a.at(1)), a.count() > 2 ? parse(a.at(2)) : 4);
  if (verb == "blacklist" && a.at(1) == "thread") {
    Busy busy;
    g_profiler->threadBlacklist.insert(a.at(2));
    return "Black listed the thread";
  }
  if (verb == "blacklist")
    return addRange(&HeapProfiler::addressBlacklist, parse(a.at(1)), parse(a.at(2)), "address blacklisted");
  return addRange(&HeapProfiler::skipList, parse(a.at(1)), parse(a.at(2)), "address will be removed from stack trace");
}

}  // namespace

void MallocStatCmd::execute(const cc::shell::CommandArguments& arguments, cc::shell::IShellView& view,
                            cc::shell::IShellMenu*) {
  // Passed as an argument, not as the format, so a percent sign in a thread name is printed as it
  // is.
  view.print("%s", heapCommand(arguments).c_str());
}

void MallocStatCmd::argumentAssistance(const cc::shell::CommandArguments&, std::vector<std::string>& words) {
  for (const char* w : {"start", "stop", "read", "snap", "create", "status"}) words.emplace_back(w);
}

std::string MallocStatCmd::shortDescription() { return kHeapUsage; }
std::string MallocStatCmd::help() { return kHeapUsage; }

}  // namespace cal::kernel
