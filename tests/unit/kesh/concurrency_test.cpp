// Tasks of the card share the library's log path and its marker cache.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kesh/error.h"

TEST(KeshConcurrency, FirstMarkerQueriesAndLinesFromManyThreads) {
  std::atomic<int> lines{0};
  kesh::set_logger(nullptr, [&lines](std::shared_ptr<void>, kesh::log_msg_type, const char*) { ++lines; }, kesh::LOG_INFO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(kesh::debug(("marker" + std::to_string((i * 7 + t) % 50)).c_str()));
        kesh_log_message(kesh::LOG_ERROR, "c.cpp", i, "thread %d line %d", t, i);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(lines.load(), 8 * 200);
}
