/*
 * Drives one logger through its whole life in a single test: a line before any sink, five levels
 * against the threshold, then an attempt to install a second logger. The sink is a static vector
 * because the first callback stays installed. The order of calls matters, as the first set_logger
 * call fixes callback and threshold for the rest of the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesh/error.h"

namespace {

struct seen {
  int level;
  std::string text;
};

std::vector<seen>& first_sink() {
  static std::vector<seen> lines;
  return lines;
}

}  // namespace

TEST(KeshLogger, ThresholdSecondLoggerAndEarlyLines) {
  kesh_log_message(kesh::LOG_ERROR, "x.cpp", 1, "before any sink");
  kesh::set_logger(nullptr, [](std::shared_ptr<void>, kesh::log_msg_type l, const char* t) { first_sink().push_back({l, t}); },
                   kesh::LOG_INFO);
  EXPECT_TRUE(first_sink().empty());

  struct {
    // Delivery does not follow the number alone: with the threshold at 2, level 3 is dropped but 4
    // gets through.
    int level;
    bool delivered;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, true}};
  for (const auto& c : cases) {
    first_sink().clear();
    kesh_log_message(c.level, "x.cpp", 2, "level %d", c.level);
    ASSERT_EQ(first_sink().size(), c.delivered ? 1u : 0u) << c.level;
    if (c.delivered) {
      EXPECT_EQ(first_sink()[0].level, c.level);
    }
  }

  // The context handed over is the installed one; a second logger hears one warning only.
  std::vector<seen> second;
  auto context = std::make_shared<int>(7);
  first_sink().clear();
  kesh::set_logger(context,
                   [&second](std::shared_ptr<void> ctx, kesh::log_msg_type l, const char* t) {
                     EXPECT_EQ(*static_cast<int*>(ctx.get()), 7);
                     second.push_back({l, t});
                   },
                   kesh::LOG_DEBUG);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].level, kesh::LOG_WARNING);
  EXPECT_EQ(second[0].text, "Logger already set, cannot capture");
  kesh_log_message(kesh::LOG_ERROR, "x.cpp", 3, "still the first");
  EXPECT_EQ(second.size(), 1u);
  ASSERT_EQ(first_sink().size(), 1u);
  EXPECT_EQ(first_sink()[0].text, "x.cpp(3): still the first");
  // The second set_logger asked for LOG_DEBUG; the count staying at 1 shows that its threshold was
  // not taken over either.
  kesh_log_message(kesh::LOG_DEBUG, "x.cpp", 4, "threshold stays 2");
  EXPECT_EQ(first_sink().size(), 1u);
}
