// With the marker file "debug" present at start-up, every line is delivered, as a warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesh/error.h"
#include "cal/fs/CalFile.h"
#include "ram_volumes.h"

TEST(KeshDebugMarker, RaisesTheThresholdAndMakesEveryLineAWarning) {
  // Only the kit's calls before the sink: the library's first line would read the marker.
  kesh_test::make_ram_volumes();
  ASSERT_EQ(CalMkdir("/flash0/keystore", 0777), 0);
  kesh_test::put("/flash0/keystore/debug", {});

  static std::vector<std::pair<int, std::string>> lines;
  kesh::set_logger(nullptr, [](std::shared_ptr<void>, kesh::log_msg_type l, const char* t) { lines.emplace_back(l, t); },
                   kesh::LOG_INFO);
  lines.clear();
  for (int level : {0, 1, 2, 3, 4}) kesh_log_message(level, "m.cpp", level, "line %d", level);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_EQ(l.first, kesh::LOG_WARNING) << l.second;
}
