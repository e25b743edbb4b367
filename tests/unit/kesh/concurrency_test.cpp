// Tasks of the card share the library's log path and its marker cache.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cal/kernel/CalKernel.h"
#include "kesh/error.h"
#include "sim/harness.h"

namespace {

std::atomic<int> g_lines{0};
std::atomic<int> g_done{0};

void task(void* arg) {
  const int t = int(reinterpret_cast<intptr_t>(arg));
  for (int i = 0; i < 200; ++i) {
    // 7 and 50 share no factor, so each task reaches all 50 names, starting at its own offset:
    // task 0 asks for 0, 7, 14 and task 1 for 1, 8, 15.
    EXPECT_FALSE(kesh::debug(("marker" + std::to_string((i * 7 + t) % 50)).c_str()));
    kesh_log_message(kesh::LOG_ERROR, "c.cpp", i, "thread %d line %d", t, i);
    if (i % 16 == 0) threadSleep(1);  // let the others in
  }
  // Raised after the last line, so a count of 8 means that the logging is finished.
  ++g_done;
}

TEST(KeshConcurrency, FirstMarkerQueriesAndLinesFromManyTasks) {
  kesh::set_logger(nullptr, [](std::shared_ptr<void>, kesh::log_msg_type, const char*) { ++g_lines; }, kesh::LOG_INFO);
  const sim::BoardResult r = sim::run_board([] {
    for (int t = 0; t < 8; ++t) {
      ThreadHandle h = nullptr;
      // The task number travels in the pointer value itself, so no task reads the changing loop
      // variable.
      ASSERT_EQ(threadCreateExt(&h, task, reinterpret_cast<void*>(intptr_t(t)), "logger", 6, 16384), 0u);
    }
    while (g_done.load() < 8) threadSleep(10);
  });
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(g_lines.load(), 8 * 200);
}

}  // namespace
