// Small helpers for tests that run tasks on the kernel.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "os.h"
#include "xtime_l.h"

namespace test {

// Spins on the global timer for at least the given counts; returns the counts that passed.
inline XTime busy_wait(XTime counts) {
  XTime t0, t;
  XTime_GetTime(&t0);
  do XTime_GetTime(&t);
  while (t - t0 < counts);
  return t - t0;
}

inline OS_TICK now_ticks() {
  OS_ERR err;
  return OSTimeGet(&err);
}

// A task running a body; join() waits until the body has returned.
class Task {
 public:
  Task(const char* name, OS_PRIO prio, std::function<void()> body, OS_OPT opt = OS_OPT_TASK_NONE)
      : body_(std::move(body)) {
    OS_ERR err;
    OSSemCreate(&done_, const_cast<CPU_CHAR*>("done"), 0, &err);
    OSTaskCreate(&tcb, const_cast<CPU_CHAR*>(name), entry, this, prio, stack_, 10, kWords, 0, 0, nullptr, opt, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void join() {
    OS_ERR err;
    OSSemPend(&done_, 0, OS_OPT_PEND_BLOCKING, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
  }

  OS_TCB tcb{};

 private:
  static constexpr CPU_STK_SIZE kWords = 1024;
  static void entry(void* p) {
    auto* self = static_cast<Task*>(p);
    self->body_();
    OS_ERR err;
    OSSemPost(&self->done_, OS_OPT_POST_1, &err);
    OSTaskDel(nullptr, &err);
  }
  std::function<void()> body_;
  OS_SEM done_{};
  CPU_STK stack_[kWords]{};
};

// What happened, in order; tasks take turns on one CPU, so no lock is needed.
struct Trace {
  std::vector<std::string> lines;
  void add(std::string s) { lines.push_back(std::move(s)); }
};

}  // namespace test
