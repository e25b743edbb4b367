/*
 * Puts the log sink and the logger table under load from several threads. In the first test four
 * producers write numbered lines while the main thread reads them, and lines received plus lines
 * dropped must equal lines written. In the second, four threads keep creating, looking up and
 * releasing loggers while walking the whole table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pmr/memory_resource.h"
#include "common/syslog/Syslog.h"

namespace {

using namespace cc::syslog;

// Producers log numbered lines while one reader takes them: every line is either read back intact
// or counted as dropped, and no slot is lost.
TEST(SinkStress, ProducersAndAReaderLoseNothingAndCountDrops) {
  Syslog syslog(std::make_unique<DummySyslogSettings>(0));
  ISyslogReader& reader = *syslog.getReader();
  constexpr int kProducers = 4;
  constexpr int kLines = 10000;  // the 16-bit drop counter cannot wrap between two reads

  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&syslog, &running, p] {
      auto logger = syslog.getLogger("producer" + std::to_string(p));
      for (int i = 0; i < kLines; ++i) logger->log5() << p << ':' << i << ':' << std::string(20, char('a' + p));
      running.fetch_sub(1);
    });
  }

  std::map<int, std::set<int>> seen;
  int malformed = 0;
  unsigned dropped = 0;
  auto take = [&] {
    while (reader.hasLines()) {
      SyslogLine line = reader.getLine();
      int p = -1, i = -1;
      char tail[32] = {};
      // A line counts as malformed if it does not parse, carries another producer's name, has the
      // wrong tail or was seen before. The insert comes last, so only lines that pass the other
      // checks are recorded.
      if (std::sscanf(line.text.c_str(), "%d:%d:%31s", &p, &i, tail) != 3 || line.name != "producer" + std::to_string(p) ||
          std::string(tail) != std::string(20, char('a' + p)) || !seen[p].insert(i).second) {
        ++malformed;
      }
    }
    // Taking the count also resets it, so the sum over all calls is the total.
    dropped += reader.takeDroppedCount();
  };
  while (running.load() > 0) take();
  for (auto& t : producers) t.join();
  // Producers may have logged after the last look at the sink; once they have been joined, this
  // call collects the rest.
  take();

  size_t received = 0;
  for (auto& [p, lines] : seen) received += lines.size();
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(received + dropped, size_t(kProducers) * kLines);

  // Every slot came back: the sink takes 200 lines again.
  auto logger = syslog.getLogger("after");
  // A slot lost during the run would make one of these lines count as dropped.
  for (int i = 0; i < Sink::kSlots; ++i) logger->log5() << i;
  EXPECT_EQ(reader.takeDroppedCount(), 0u);
}

TEST(RegistryStress, ConcurrentLookupsAndReclaimsStayConsistent) {
  Syslog syslog(std::make_unique<DummySyslogSettings>(0));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread goes through 50 names of its own. The logger is released at the end of each
        // round, so a name is created anew when it comes round again.
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i % 50);
        auto logger = syslog.getLogger(name);
        if (logger->name() != name) ++wrong;
        syslog.forEachLogger([](const std::shared_ptr<ILogger>& l) { (void)l->getLevel(); });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
