// A card task that runs a body about every millisecond until it is joined, as the networking
// thread polls the network interface.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "cal/kernel/CalKernel.h"

namespace test {

struct PollingTask {
  std::function<void()> body;
  std::atomic<bool> stop{false};
  SemaphoreHandle done = nullptr;

  static void entry(void* self) {
    auto* p = static_cast<PollingTask*>(self);
    while (!p->stop) {
      p->body();
      threadSleep(1);
    }
    semaphoreSignal(p->done);
    threadSleep(0xFFFFFFFFu);
  }
  void start(const char* name = "Networking Thread") {
    ASSERT_EQ(semaphoreCreate(&done, 0, "poller done"), CAL_OK);
    ThreadHandle h;
    ASSERT_EQ(threadCreateExt(&h, entry, this, name, 3, 16384), CAL_OK);
  }
  void join() {
    stop = true;
    semaphoreWait(done, 0);
    semaphoreDelete(done);
  }
};

}  // namespace test
