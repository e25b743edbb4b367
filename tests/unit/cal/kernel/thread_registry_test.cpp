// The thread registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bsp_os.h"
#include "cal/kernel/CalKernel.h"
#include "cal/kernel/CalKernelRecords.h"
#include "cal/kernel/CalRuntimeContext.h"
#include "cal/kernel/CalThreadList.h"
#include "common/shell/ICommand.h"
#include "sim/harness.h"

namespace {

// Keeps the list's order, so comparing names also checks positions.
std::vector<std::string> names(const std::vector<cal::ThreadInfo>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.name);
  return out;
}

// In the order in which the list holds them; the tests below rely on the main task at index 0 and
// the idle task at index 4.
const std::vector<std::string> kKernelTasks = {"Main Task", "uC/OS-III Timer Task", "uC/OS-III Stat Task",
                                               "uC/OS-III Tick Task", "uC/OS-III Idle Task"};

TEST(ThreadList, FreshListHoldsTheKernelTasks) {
  auto r = sim::run_board([] {
    // A list made on its own starts without the kernel's tasks; targetSpecificSetup() enters them,
    // and needs the running kernel to find them.
    cal::ThreadList list;
    list.targetSpecificSetup();
    auto all = list.getThreadList();
    EXPECT_EQ(names(*all), kKernelTasks);
    // The proxies carry the kernel's current control blocks.
    auto* mainProxy = static_cast<ThreadHandle>((*all)[0].handle);
    EXPECT_EQ(mainProxy->tcb.Prio, BSP_MAIN_TASK_PRIO);
    EXPECT_STREQ(mainProxy->tcb.NamePtr, "Main Task");
    EXPECT_EQ(static_cast<ThreadHandle>((*all)[4].handle)->tcb.Prio, OS_CFG_IDLE_TASK_PRIO);
    // The address of a local stands in for a thread handle, since the list is asked here just to
    // store it.
    int later;
    list.addThread("later", &later);
    EXPECT_EQ(all->size(), 5u);  // a copy: later changes do not show
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(ThreadList, LookupsAndRemoval) {
  cal::ThreadList list;
  int a, b, c;
  list.addThread("", &a);
  list.addThread("net", &b);
  list.addThread("", &c);
  // The handle &c is now listed twice under different names, and "net" belongs to two handles, so
  // neither names nor handles are unique keys.
  list.addThread("net", &c);
  // Numbers count the unnamed threads and not the positions: the third entry becomes
  // Unnamed_Thread2.
  EXPECT_EQ(names({list.getThreadAt(0), list.getThreadAt(1), list.getThreadAt(2)}),
            (std::vector<std::string>{"Unnamed_Thread1", "net", "Unnamed_Thread2"}));
  EXPECT_EQ(list.findThread("net").handle, &b);  // the older of two
  // A failed lookup returns an empty record instead of throwing, so callers have to test the
  // handle.
  const cal::ThreadInfo missing = list.findThread("nope");
  EXPECT_EQ(missing.name, "");
  EXPECT_EQ(missing.handle, nullptr);
  // Four entries are listed, so index 4 is the first one past the end.
  const cal::ThreadInfo past = list.getThreadAt(4);
  EXPECT_EQ(past.name, "");
  EXPECT_EQ(past.handle, nullptr);
  int unknown;
  // Removing a handle that is not listed leaves the entries as they were.
  list.removeThread(&unknown);
  EXPECT_EQ(list.getThreadAt(3).handle, &c);
  list.removeThread(&b);
  // With the older "net" gone, the lookup reaches the newer one, and the remaining entries have
  // moved up so that index 3 is now past the end.
  EXPECT_EQ(list.findThread("net").handle, &c);
  EXPECT_EQ(list.getThreadAt(3).handle, nullptr);
}

TEST(ThreadRegistry, CreatedThreadsAreListedAndUnlistedByTheKernelLayer) {
  auto r = sim::run_board([] {
    auto& kernel = cal::Kernel::instance();
    // The shared kernel may already list more than its five own tasks, so later checks compare
    // against this copy.
    auto before = kernel.threads()->getThreadList();
    const std::vector<std::string> listed = names(*before);
    ASSERT_GE(listed.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 5), kKernelTasks);
    ThreadHandle t1, t2;
    ASSERT_EQ(threadCreateExt(&t1, [](void*) {}, nullptr, "", 9, 1024), CAL_OK);
    ASSERT_EQ(threadCreateExt(&t2, [](void*) {}, nullptr, "", 9, 1024), CAL_OK);
    auto after = kernel.threads()->getThreadList();
    ASSERT_EQ(after->size(), before->size() + 2);
    const std::string n1 = (*after)[after->size() - 2].name;
    const std::string n2 = (*after)[after->size() - 1].name;
    ASSERT_EQ(n1.rfind("Unnamed_Thread", 0), 0u);
    // "Unnamed_Thread" has 14 characters, so substr(14) is the number. The shared list may have
    // numbered threads before, so the test asks for consecutive numbers and not for 1 and 2.
    EXPECT_EQ(std::stoi(n2.substr(14)), std::stoi(n1.substr(14)) + 1);
    threadSleep(1);  // let both finish
    EXPECT_EQ(threadDelete(t1, false), CAL_OK);
    EXPECT_EQ(threadDelete(t2, false), CAL_OK);
    // Deleting the threads takes their entries out again and leaves the others in order.
    EXPECT_EQ(names(*kernel.threads()->getThreadList()), names(*before));
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

// Records what is registered and what is still registered.
class RecordingRegistry : public cc::shell::ICommandRegistry {
 public:
  // Ties an entry in the shared list to the lifetime of the registration: the constructor adds the
  // name and the destructor takes one copy of it out. The list is held by reference and must
  // outlive the registration.
  struct Registration : cc::shell::ICommandRegistration {
    explicit Registration(std::vector<std::string>& live, std::string name) : live_(live), name_(std::move(name)) {
      live_.push_back(name_);
    }
    // The constructor put the name there, so find() has an entry to return; erasing the end
    // iterator would be undefined.
    ~Registration() override { live_.erase(std::find(live_.begin(), live_.end(), name_)); }
    std::vector<std::string>& live_;
    std::string name_;
  };
  explicit RecordingRegistry(std::vector<std::string>& live) : live_(live) {}
  // Checks that a command was passed but keeps just its name, because the test follows
  // registrations and does not run commands.
  std::unique_ptr<cc::shell::ICommandRegistration> registerCommand(const std::string& name,
                                                                  std::shared_ptr<cc::shell::ICommand> command) override {
    EXPECT_NE(command, nullptr);
    return std::make_unique<Registration>(live_, name);
  }

 private:
  std::vector<std::string>& live_;
};

TEST(ThreadRegistry, KernelRegistersTheProfilingCommandsOnlyWithARegistry) {
  auto r = sim::run_board([] {
    std::vector<std::string> live;
    { cal::Kernel withoutRegistry; }
    // The kernel object made before this line had no registry and had to cope without one; the
    // next one finds the recorder.
    cc::shell::CommandRegistry::install(std::make_unique<RecordingRegistry>(live));
    {
      cal::Kernel kernel;
      EXPECT_EQ(live, (std::vector<std::string>{"profiling mem", "profiling heap"}));
    }
    EXPECT_TRUE(live.empty()) << "the kernel object keeps its registrations until it goes";
    // The recorder refers to the local list, so it is uninstalled before that list goes out of
    // scope.
    cc::shell::CommandRegistry::install(nullptr);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

// Tests the race in which two tasks both find that the kernel object has no lock yet. If the later
// one replaced the lock made by the earlier one, each would hold a different lock and both would
// get in.
TEST(ThreadRegistry, TwoTasksMakingTheLockAtOnceStillExcludeEachOther) {
  auto r = sim::run_board([] {
    // The thread functions capture nothing, so what they share with the test has to be static.
    static cal::Kernel* kernel;
    static SemaphoreHandle go[2], hold;
    static bool firstHolds, secondGot;
    // Static values survive from an earlier run in the same process and are therefore reset here.
    firstHolds = secondGot = false;
    cal::Kernel fresh;  // its lock is not made yet
    kernel = &fresh;
    ASSERT_EQ(semaphoreCreate(&go[0], 0, ""), CAL_OK);
    ASSERT_EQ(semaphoreCreate(&go[1], 0, ""), CAL_OK);
    ASSERT_EQ(semaphoreCreate(&hold, 0, ""), CAL_OK);
    ThreadHandle first, second;
    // Both more urgent than this task; each waits for its signal once started.
    ASSERT_EQ(threadCreateExt(&first,
                              [](void*) {
                                semaphoreWait(go[0], 0);
                                // The returned object keeps the registry locked while it lives, so
                                // this task still holds the lock while it waits on the next
                                // semaphore.
                                auto list = kernel->threads();
                                firstHolds = true;
                                semaphoreWait(hold, 0);
                                firstHolds = false;
                              },
                              nullptr, "first", 1, 8192),
              CAL_OK);
    ASSERT_EQ(threadCreateExt(&second,
                              [](void*) {
                                semaphoreWait(go[1], 0);
                                // Must block here until the first task lets its list go.
                                auto list = kernel->threads();
                                secondGot = true;
                              },
                              nullptr, "second", 2, 8192),
              CAL_OK);
    {
      // Both find no lock yet and then wait for the allocator to make one; the more urgent one
      // (signalled last, so that it too gets that far) makes it first.
      cal::kernel::AllocatorLock inside;
      // The second task runs at once, finds no lock and blocks on the allocator held by this task;
      // the first then does the same.
      semaphoreSignal(go[1]);
      semaphoreSignal(go[0]);
    }
    // Leaving the block released the allocator, and both tasks ran as far as they could before
    // this one continued: the first waits on hold, the second on the registry lock.
    EXPECT_TRUE(firstHolds);
    EXPECT_FALSE(secondGot) << "both tasks held the registry at once";
    // Lets the first task finish, which destroys its list and frees the lock for the second.
    semaphoreSignal(hold);
    threadSleep(1);
    EXPECT_TRUE(secondGot);
    EXPECT_EQ(threadDelete(first, false), CAL_OK);
    EXPECT_EQ(threadDelete(second, false), CAL_OK);
    // The semaphores go last, after both tasks that wait on them have been deleted.
    for (SemaphoreHandle s : {go[0], go[1], hold}) semaphoreDelete(s);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace
