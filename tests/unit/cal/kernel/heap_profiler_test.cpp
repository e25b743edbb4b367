// The heap profiler's records and the diagnostic commands' answers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "cal/kernel/HeapProfiler.h"
#include "os.h"
#include "sim/harness.h"

using namespace cal::kernel;

namespace {

// Drives the heap profiler through its shell commands and its direct functions, and checks the
// text answers and the number of live records. run() gives a command its words and a fresh View,
// which keeps the formatted answer. The fixture installs its own task control block as the current
// task, so records carry a name the test can change, and resets the profiler around each test
// because its state outlives the fixture. The last test uses the simulated board instead, to check
// that heap figures wait for a task inside the allocator.
struct View : cc::shell::IShellView {
  void print(const char* format, ...) override {
    char buf[8192];
    va_list args;
    va_start(args, format);
    // Output beyond 8191 characters is cut, which leaves room for the terminator.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // Assigned, not appended: a command that prints twice would leave just its last text for the
    // checks.
    text = buf;
  }
  std::string text;
};

std::string run(cc::shell::ICommand& cmd, std::vector<std::string> words) {
  View view;
  cmd.execute(cc::shell::CommandArguments(std::move(words)), view, nullptr);
  return view.text;
}

// Test bodies rename the running task by writing into name_, since tcb_.NamePtr points at it.
class HeapProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heapProfilerResetForBoot();
    saved_ = OSTCBCurPtr;
    tcb_.NamePtr = name_;
    OSTCBCurPtr = &tcb_;
  }
  void TearDown() override {
    // The reset comes before the blocks are freed, so no record outlives the memory it refers to.
    heapProfilerResetForBoot();
    OSTCBCurPtr = saved_;
    for (void* p : blocks_) std::free(p);
  }
  // Blocks stay allocated until TearDown, so two calls cannot return the same address and records
  // stay distinct.
  void* block() {
    blocks_.push_back(std::malloc(24));
    return blocks_.back();
  }

  char name_[16] = "worker";
  OS_TCB tcb_{};
  OS_TCB* saved_ = nullptr;
  std::vector<void*> blocks_;
  MallocStatCmd heap_;
};

TEST_F(HeapProfilerTest, CommandsAnswerInOrder) {
  EXPECT_EQ(getHeapAllocDetails(0, 4), "Profiler not created , create it first");
  // The order matters, because each answer depends on the state left by the steps before it:
  // "start" is refused before "create" and accepted after it, and a second "create" is refused
  // whatever size it names.
  const std::pair<std::vector<std::string>, std::string> steps[] = {
      {{"read", "1"}, "Please create profiler first"},
      {{"start"}, "Please create profiler first"},
      {{"snap"}, "Please create profiler first"},
      {{"blacklist", "thread", "x"}, "Please create profiler first"},
      {{"frobnicate"}, "profling heap: unknown command"},
      {{}, "profling heap: unknown command"},
      {{"create"}, "Profiler created"},
      {{"create", "5"}, "Profiler already created"},
      {{"start"}, "Profiling started"},
      {{"stop"}, "Profiling stopped"},
      {{"blacklist", "thread", "noisy"}, "Black listed the thread"},
      {{"blacklist", "64000000", "16"}, "address blacklisted"},
      {{"skip", "64000000", "16"}, "address will be removed from stack trace"},
      {{"snap"}, "Snap taken size:0"},
      {{"read", "0", "1"},
       "Heap Profile Data \r\naddress:0 allocated:0 Name: Age:" /* checked as a prefix below */},
  };
  for (const auto& [words, answer] : steps) {
    const std::string got = run(heap_, words);
    // Only the three-word "read" is compared as a prefix. The two-word one comes before creation
    // and has a fixed answer.
    if (words.size() > 0 && words[0] == "read" && words.size() == 3) {
      EXPECT_EQ(got.rfind(answer, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, answer) << (words.empty() ? "(none)" : words[0]);
    }
  }
  EXPECT_EQ(run(heap_, {"status"}).rfind("Max heap size = 20971520\n\rtotal space allocated from system = ", 0), 0u);
  std::vector<std::string> words;
  heap_.argumentAssistance(cc::shell::CommandArguments(), words);
  // The completion list leaves out "blacklist" and "skip", although the command accepts both.
  EXPECT_EQ(words, (std::vector<std::string>{"start", "stop", "read", "snap", "create", "status"}));
  EXPECT_NE(heap_.shortDescription().find(
                "use \"profiling heap create 200 \" to create a profiler with maximum size of 200 elements"),
            std::string::npos);
  EXPECT_EQ(heap_.shortDescription().rfind("Heap Profiling commands :\r\n", 0), 0u);
}

TEST_F(HeapProfilerTest, MemoryAndSfrCommands) {
  MemStatCmd mem;
  LinkerSymbols symbols{};
  // The expected sizes follow from these bounds: 0x03E00000 - 0x03D00000 = 0x100000 = 1048576
  // bytes of instructions, and 0x05400000 - 0x04000000 = 0x1400000 = 20971520 bytes of heap.
  // Symbols left unset print as 0x0.
  symbols.textMemBase = 0x03D00000;
  symbols.textMemEnd = 0x03E00000;
  symbols.heapStart = 0x04000000;
  symbols.heapEnd = 0x05400000;
  setLinkerSymbols(symbols);
  const std::string summary = run(mem, {});
  EXPECT_EQ(summary.rfind("Prints the sizes of memory regions in bytes\n\rFirmware intructions size          = 1048576", 0),
            0u);
  EXPECT_NE(summary.find("\n\rHeap size                          = 20971520"), std::string::npos);
  const std::string verbose = run(mem, {"verbose"});
  EXPECT_EQ(verbose.rfind("__ps7_ddr_base_addr = 0x0\n\r__text_mem_base = 0x3d00000", 0), 0u);
  EXPECT_NE(verbose.find("\n\r__unchached_data_end = 0x0\n\r_end = 0x0\n\rps7_ddr_end_addr = 0x0"), std::string::npos);
  EXPECT_EQ(run(mem, {"brief"}), "profling mem: unknown command");
  EXPECT_EQ(mem.shortDescription(), "list memory mapping");
  // The symbols are shared state, so they are cleared for the tests that follow.
  setLinkerSymbols(LinkerSymbols{});

  // Without an installed registry nothing is registered.
  EXPECT_TRUE(registerProfilingCommands().empty());
  EXPECT_EQ(registerSfrCommand(), nullptr);
}

TEST_F(HeapProfilerTest, RecordsFilterThreadsAndReturnAddresses) {
  // Three records are enough to store one plain record and two more, and then show a further one
  // being dropped.
  ASSERT_EQ(createHeapProfiler(3), "Profiler created");
  run(heap_, {"start"});
  // Addresses are passed as decimal text. The skip range covers 0x03D00000 up to 0x03D0001F, the
  // blacklist 0x03E00000 up to 0x03E0000F.
  run(heap_, {"skip", std::to_string(0x03D00000), "32"});
  run(heap_, {"blacklist", std::to_string(0x03E00000), "16"});
  run(heap_, {"blacklist", "thread", "noisy"});

  // The first and fifth entries fall in the skip range. Of the six, the details below show just
  // 3D00100 and 3D00200. 0x03E40000 lies beyond the blacklisted 16 bytes, so it does not drop the
  // record.
  const uint32_t plain[] = {0x03D00010, 0x1234, 0x03D00100, 0x03E40000, 0x03D00000, 0x03D00200};
  const uint32_t banned[] = {0x03D00100, 0x03E00008};
  heapProfilerRecord(block(), std::begin(plain), std::end(plain));
  EXPECT_EQ(heapProfilerLiveCount(), 1u);
  heapProfilerRecord(block(), std::begin(banned), std::end(banned));
  EXPECT_EQ(heapProfilerLiveCount(), 1u) << "a blacklisted return address drops the record";
  std::strcpy(name_, "noisy");
  heapProfilerRecord(block(), std::begin(plain), std::end(plain));
  EXPECT_EQ(heapProfilerLiveCount(), 1u) << "a blacklisted thread is not recorded";
  // The record keeps seven characters of the name, so this one is later shown as "a-long-", while
  // "worker" fits whole.
  std::strcpy(name_, "a-long-name");
  void* second = block();
  heapProfilerRecord(second, nullptr, nullptr);
  heapProfilerRecord(block(), nullptr, nullptr);
  heapProfilerRecord(block(), nullptr, nullptr);
  EXPECT_EQ(heapProfilerLiveCount(), 3u) << "the fourth allocation finds no free record";

  EXPECT_EQ(takeSnapshot(), "Snap taken size:3");
  const std::string details = getHeapAllocDetails(0, 2);
  EXPECT_NE(details.find(" allocated:1 Name:worker Age:"), std::string::npos) << details;
  EXPECT_NE(details.find(" Stacktrace:3D00100 3D00200 \r\n"), std::string::npos) << details;
  EXPECT_NE(details.find(" Name:a-long- Age:"), std::string::npos) << details;

  // Releasing is by block address and lowers the live count from 3 to 2.
  heapProfilerFreeHook(second);
  EXPECT_EQ(heapProfilerLiveCount(), 2u);
  run(heap_, {"stop"});
  // The free above left a record available, so an unchanged count here comes from the stop and not
  // from a full table.
  heapProfilerRecord(block(), nullptr, nullptr);
  EXPECT_EQ(heapProfilerLiveCount(), 2u) << "a stopped profiler records nothing";
}

TEST_F(HeapProfilerTest, DetailsStopGrowingPastTheLimitAndCreateIsCapped) {
  // The request is far above kHeapProfilerMaxRecords and still succeeds; the read below relies on
  // the table having been capped at that number.
  ASSERT_EQ(createHeapProfiler(4000000), "Profiler created");
  run(heap_, {"start"});
  uint32_t stack[9];
  for (uint32_t i = 0; i < 9; ++i) stack[i] = 0x03D10000 + i;
  for (int i = 0; i < 40; ++i) heapProfilerRecord(block(), std::begin(stack), std::end(stack));
  takeSnapshot();
  // Unused records sort first (time 0); read from past the unused ones.
  const std::string all = getHeapAllocDetails(kHeapProfilerMaxRecords - 40, 40);
  size_t lines = 0;
  for (auto at = all.find("address:"); at != std::string::npos; at = all.find("address:", at + 1)) ++lines;
  EXPECT_GT(lines, 3u);
  EXPECT_LT(lines, 40u);
  const size_t lineLength = all.size() / lines;
  // The text may pass the limit by the line that crosses it, so one average line length is allowed
  // on top of 1020.
  EXPECT_LT(all.size(), 1020u + lineLength);
  EXPECT_NE(all.find("Stacktrace:3D10000 3D10001 3D10002 3D10003 3D10004 3D10005 3D10006 3D10007 3D10008 \r\n"),
            std::string::npos);
}

TEST(HeapStatistics, WaitForATaskInsideTheAllocator) {
  auto r = sim::run_board([] {
    // Static, because the thread entry must be a lambda without captures to convert to a function
    // pointer.
    static SemaphoreHandle go;
    static bool read;
    // A static keeps its value if the test is repeated in the same process, so it is cleared by
    // hand.
    read = false;
    ASSERT_EQ(semaphoreCreate(&go, 0, "go"), CAL_OK);
    ThreadHandle reader;
    // More urgent than this task: it runs as soon as it is signalled.
    ASSERT_EQ(threadCreateExt(&reader,
                              [](void*) {
                                semaphoreWait(go, 0);
                                read = !heapStatistics().empty();
                              },
                              nullptr, "stats", 1, 8192),
              CAL_OK);
    {
      // The inner braces set how long the allocator is held. The signal wakes the urgent reader at
      // once, yet it has to block in heapStatistics(), so read is still false when this task goes
      // on.
      AllocatorLock inside;
      semaphoreSignal(go);
      EXPECT_FALSE(read) << "the figures were read while another task was inside the allocator";
    }
    // Gives the reader time to return from its entry, which the unforced delete below needs in
    // order to succeed.
    threadSleep(1);
    EXPECT_TRUE(read);
    EXPECT_EQ(threadDelete(reader, false), CAL_OK);
    semaphoreDelete(go);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace
