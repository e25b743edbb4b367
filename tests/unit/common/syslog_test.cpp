/*
 * Covers the logging classes on one thread: the logger registry, the bounded sink with its reader,
 * the notifier, and the console and null loggers. A logger hands out a LineLogger, text is
 * streamed into it, and the line reaches the sink or printer when that object ends. Registry tests
 * then read the lines back through the reader. Console tests share one program-wide logger, so
 * each must put it back as it found it.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/syslog/CalSyslogLine.h"
#include "common/syslog/Loggers.h"
#include "common/syslog/Syslog.h"

namespace {

using namespace cc::syslog;

// Settings that know levels for some names and remember what was stored.
struct FakeSettings : ISyslogSettings {
  std::map<std::string, Level> levels;
  // These pointers are optional; a test sets the ones it wants to observe, and what they point to
  // must outlive the settings.
  std::vector<std::pair<std::string, Level>>* stored = nullptr;
  std::shared_ptr<ILogger>* given = nullptr;
  bool* started = nullptr;

  Level getLevel(const std::string& name) override {
    auto it = levels.find(name);
    return it == levels.end() ? kLevelNotConfigured : it->second;
  }
  void storeLevel(const std::string& name, Level level) override {
    if (stored) stored->emplace_back(name, level);
  }
  void setLogger(std::shared_ptr<ILogger> logger) override {
    // Without a place to put it, the logger is not kept and its last reference may go with the
    // argument. The full-table test and the count in the levels test rely on this.
    if (given) *given = std::move(logger);
  }
  void start() override {
    if (started) *started = true;
  }
};

// Takes lines until none are left, oldest first, which also frees their slots.
std::vector<SyslogLine> drain(ISyslogReader& reader) {
  std::vector<SyslogLine> lines;
  while (reader.hasLines()) lines.push_back(reader.getLine());
  return lines;
}

struct Registry : ::testing::Test {
  // Declared before syslog, because the settings built in its initialiser keep a pointer to this
  // vector.
  std::vector<std::pair<std::string, Level>> stored;
  Syslog syslog{[this] {
    auto s = std::make_unique<FakeSettings>();
    s->levels["configured"] = 7;
    s->stored = &stored;
    return s;
  }()};
  ISyslogReader& reader = *syslog.getReader();
};

// Uses a second Syslog, since the fixture's settings do not record the logger or the start call.
TEST_F(Registry, ConstructionSetsUpTheGlobalAndSettingsLoggers) {
  std::shared_ptr<ILogger> given;
  bool started = false;
  auto settings = std::make_unique<FakeSettings>();
  settings->given = &given;
  settings->started = &started;
  Syslog other(std::move(settings));
  EXPECT_EQ(other.getLogger()->name(), "glob");
  EXPECT_EQ(other.getLogger()->getLevel(), 5u);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->name(), "syslogsettings");
  EXPECT_TRUE(started);
  // The default for new loggers is 4, while the global logger starts at 5.
  EXPECT_EQ(other.getDefaultLevel(), 4u);
}

TEST_F(Registry, LinesBelowTheLoggerLevelLeaveTheSinkUntouched) {
  auto logger = syslog.getLogger("eth");
  EXPECT_EQ(logger->getLevel(), 4u);
  // A logger at level 4 passes 4 and above, so this line is dead from the start; streaming into it
  // is allowed and does nothing.
  LineLogger line = logger->log3();
  EXPECT_FALSE(line.live());
  line << "dropped " << 42;
  EXPECT_FALSE(reader.hasLines());

  logger->log4() << "kept " << 42;
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "eth");
  EXPECT_EQ(lines[0].level, 4u);
  EXPECT_EQ(lines[0].text, "kept 42");
  EXPECT_EQ(syslog.getLogger("configured")->getLevel(), 7u);
}

TEST_F(Registry, AFullSinkCountsDroppedLinesAndRecoversWhenRead) {
  auto logger = syslog.getLogger("eth");
  for (int i = 0; i < 200; ++i) logger->log5() << "line " << i;
  logger->log5() << "one too many";
  // Merely asking for a line while the sink is full counts as a drop, which makes two with the
  // line above.
  EXPECT_FALSE(logger->log5().live());
  EXPECT_EQ(reader.takeDroppedCount(), 2u);
  // Reading the count set it back to zero.
  EXPECT_EQ(reader.takeDroppedCount(), 0u);

  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().text, "line 0");
  EXPECT_EQ(lines.back().text, "line 199");
  EXPECT_TRUE(logger->log5().live());
}

TEST_F(Registry, LongTextAndNamesAreCutAtTheSlotLimits) {
  const std::string name70(70, 'n');
  auto logger = syslog.getLogger(name70);
  EXPECT_EQ(logger->maxLineLength(), 132u);
  logger->log5() << std::string(150, 'a');
  // 130 letters leave room for two more characters, so the number is cut and the tail finds no
  // room; the total stays at 132.
  logger->log5() << std::string(130, 'b') << 12345 << "tail";  // a number that crosses the limit
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(132, 'a'));
  EXPECT_EQ(lines[0].name, std::string(60, 'n'));
  EXPECT_EQ(lines[1].text.size(), 132u);
  EXPECT_EQ(lines[1].text.substr(0, 130), std::string(130, 'b'));
}

TEST_F(Registry, ReusedSlotsStartEmptyWithFreshStreamState) {
  auto logger = syslog.getLogger("eth");
  // Uses every slot once and leaves hex output and a zero fill behind in each stream. 255 in hex
  // with width 4 gives 00ff.
  for (int i = 0; i < 200; ++i) logger->log5() << std::hex << std::setfill('0') << std::setw(4) << 255 << "x";
  std::string seen;
  ASSERT_TRUE(reader.getLineRaw([&](const LogMsg& msg) { seen = msg.text; }));
  EXPECT_EQ(seen, "00ffx");
  // An empty callback is reported as an exception, not skipped.
  EXPECT_THROW(reader.getLineRaw({}), std::bad_function_call);
  drain(reader);
  // Reuses a slot from above. With leftover state this would print ff and fill with zeros; a fresh
  // stream gives "255" and then "  1".
  logger->log5() << 255 << std::setw(3) << 1;
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "255  1");
  EXPECT_TRUE(reader.getLine().text.empty());
  EXPECT_FALSE(reader.getLineRaw([](const LogMsg&) {}));
}

TEST_F(Registry, TimeStampsAreSequenceNumbersUnlessAProviderIsSet) {
  auto logger = syslog.getLogger("eth");
  logger->log5() << "a";
  logger->log5() << "b";
  // Applies at once to loggers that already exist as well as to later ones.
  syslog.setTimeProvider([] { return std::chrono::microseconds(777); });
  logger->log5() << "c";
  syslog.getLogger("later")->log5() << "d";
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].time.count(), lines[0].time.count() + 1);
  EXPECT_EQ(lines[2].time.count(), 777);
  EXPECT_EQ(lines[3].time.count(), 777);
  // The sequence number is shared by the whole program, so it is reset before exact values are
  // checked.
  resetLogTimestamp();
  EXPECT_EQ(nextLogTimestamp().count(), 0);
  EXPECT_EQ(nextLogTimestamp().count(), 1);
}

TEST_F(Registry, NamesMapToOneLiveLoggerAndTheTableHoldsNoneAlive) {
  auto first = syslog.getLogger("eth");
  EXPECT_EQ(syslog.getLogger("eth"), first);
  EXPECT_EQ(syslog.getLoggerOrNull("eth"), first);
  EXPECT_EQ(syslog.getLoggerOrNull("et"), nullptr);
  // The table itself must not keep the logger alive, so dropping the test's only reference ends it
  // and frees the name.
  std::weak_ptr<ILogger> watch = first;
  first.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(syslog.getLoggerOrNull("eth"), nullptr);
}

TEST_F(Registry, LevelsAreSetForAllForOneNameAndForTheGlobalLogger) {
  auto a = syslog.getLogger("a");
  auto b = syslog.getLogger("b");
  // The last argument asks for the level to be stored as well. An unknown name fails even then,
  // and b is set without storing, so only a's entry appears below.
  EXPECT_FALSE(syslog.setLevelToLogger("nobody", 2, true));
  EXPECT_TRUE(syslog.setLevelToLogger("a", 2, true));
  EXPECT_TRUE(syslog.setLevelToLogger("b", 3, false));
  EXPECT_EQ(a->getLevel(), 2u);
  EXPECT_EQ(b->getLevel(), 3u);
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, Level>>{{"a", 2}}));

  // Changes the global logger only; the default for new loggers stays at 4.
  syslog.setDefaultLevel(8);
  EXPECT_EQ(syslog.getLogger()->getLevel(), 8u);
  EXPECT_EQ(syslog.getDefaultLevel(), 4u);
  syslog.setLevel(6);
  int count = 0;
  syslog.forEachLogger([&](const std::shared_ptr<ILogger>& l) {
    EXPECT_EQ(l->getLevel(), 6u) << l->name();
    ++count;
  });
  EXPECT_EQ(count, 3);  // glob, a, b (nobody keeps the settings logger alive)
  EXPECT_EQ(syslog.getConfiguredLevel("configured"), 7u);
  // Level 2 was stored for a, but these settings only record what they are given and do not return
  // it later.
  EXPECT_EQ(syslog.getConfiguredLevel("a"), kLevelNotConfigured);
}

// 499 held loggers and the global one fill all 500 entries. The next logger still works but is not
// in the table, so it cannot be found by name and starts at level 1.
TEST_F(Registry, AFullTableStillGivesAWorkingLoggerAndReclaimsReleasedEntries) {
  std::vector<std::shared_ptr<ILogger>> held;
  // The global and settings loggers hold two of the 500 entries (the settings logger is not kept
  // alive by these settings, so its entry is reclaimed by the first clean-up).
  for (int i = 0; held.size() < Syslog::kMaxLoggers - 1; ++i) held.push_back(syslog.getLogger("l" + std::to_string(i)));
  // Removes anything logged while the table filled, so that only the warning about the extra
  // logger is read below.
  drain(reader);

  auto extra = syslog.getLogger("extra");
  EXPECT_EQ(extra->getLevel(), 1u);
  EXPECT_EQ(syslog.getLoggerOrNull("extra"), nullptr);
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "glob");
  EXPECT_EQ(lines[0].text, "MAX LIMIT for no of loggers REACHED!!! 'extra' (out of mem). Will not be accessible!");
  extra->log1() << "still works";
  EXPECT_EQ(drain(reader).size(), 1u);

  // Releasing one logger leaves a dead entry, which the next request must reclaim instead of
  // reporting a full table.
  held.erase(held.begin() + 17);
  auto next = syslog.getLogger("next");
  EXPECT_EQ(next->getLevel(), 4u);
  EXPECT_EQ(syslog.getLoggerOrNull("next"), next);
  EXPECT_FALSE(reader.hasLines());
}

// The listener is called once for a burst and not again until it acknowledges. Acknowledging while
// lines are waiting calls it at once, so no line goes unnoticed; with an empty sink it stays quiet
// until new lines come.
TEST_F(Registry, NotifierCollapsesBurstsUntilAcknowledged) {
  int calls = 0;
  SyslogNotifier& notifier = reader.notifier();
  auto logger = syslog.getLogger("eth");
  logger->log5() << "before any listener";
  notifier.setListener([&] { ++calls; });
  logger->log5() << "1";
  logger->log5() << "2";
  EXPECT_EQ(calls, 1);
  notifier.acknowledge();  // lines still filled: called again at once
  EXPECT_EQ(calls, 2);
  drain(reader);
  notifier.acknowledge();
  EXPECT_EQ(calls, 2);
  notifier.stop();
  // After stop() new lines still enter the sink, but the listener is no longer called.
  logger->log5() << "3";
  EXPECT_EQ(calls, 2);
}

TEST_F(Registry, AMovedLineIsCommittedOnce) {
  auto logger = syslog.getLogger("eth");
  {
    LineLogger a = logger->log5();
    a << "moved";
    LineLogger b = std::move(a);
    // The moved-from object has no slot any more, so this text goes nowhere.
    a << " lost";
    EXPECT_FALSE(a.live());
    LineLogger c = logger->log5();
    c << "replaced";
    // The assignment has to finish the line c already holds before taking over the other one. At
    // the end of the block only c has a line left, which commits "moved" exactly once.
    c = std::move(b);  // commits "replaced" first
  }
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "replaced");
  EXPECT_EQ(lines[1].text, "moved");
}

// The console logger is program-wide: each test installs its own printer and removes it after.
struct Console : ::testing::Test {
  std::vector<std::string> printed;
  CallbackLogger& console = consoleLogger();

  void SetUp() override {
    console.setLevel(4);
    console.setCallback([this](const std::string& line) { printed.push_back(line); });
  }
  // The callback refers to this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override {
    console.setCallback({});
    console.setLevel(4);
  }
};

TEST_F(Console, HandsWholeLinesOfUpToAThousandCharactersToThePrinter) {
  EXPECT_EQ(console.name(), "CallbackLogger");
  EXPECT_EQ(console.maxLineLength(), 1000u);
  console.log4() << "id " << 7 << ' ' << std::string("x");
  // Level 8 is above the set level of 4, so the line is printed, cut from 1200 to 1000 characters.
  console.log8() << std::string(1200, 'z');
  console.log3() << "below the level";
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0], "id 7 x");
  EXPECT_EQ(printed[1], std::string(1000, 'z'));

  console.setCallback({});
  // Without a printer even the highest level gives a dead line, so nothing is built up for nobody.
  EXPECT_FALSE(console.log8().live());
}

TEST_F(Console, AFailingPrinterDoesNotEscapeTheLine) {
  console.setCallback([](const std::string&) { throw std::runtime_error("uart gone"); });
  // The temporary line ends within this statement and calls the printer then. An exception leaving
  // a destructor would by default end the program, so it has to be caught inside.
  EXPECT_NO_THROW(console.log5() << "x");
}

// A carriage return and a line feed each become one space, so a message cannot split into several
// lines. Percent signs within an argument are printed as they are, and an empty message still
// gives a line.
TEST_F(Console, CalSyslogLinePrintsOneLineOfPlainText) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"volume\r\nflash0 mounted", "volume  flash0 mounted"},
      {"100%n done %s", "100%n done %s"},
      {"", ""},
  };
  for (const Case& c : cases) {
    printed.clear();
    CalSyslogLine(5, "%s", c.text);
    ASSERT_EQ(printed.size(), 1u) << c.text;
    EXPECT_EQ(printed[0], c.expected);
  }
  printed.clear();
  CalSyslogLine(5, "%s%d", std::string(250, 'q').c_str(), 1);
  ASSERT_EQ(printed.size(), 1u);
  // The formatted text is cut to 199 characters, so the last letters and the number are lost.
  EXPECT_EQ(printed[0], std::string(199, 'q'));

  console.setLevel(6);
  printed.clear();
  CalSyslogLine(5, "%s", "filtered");
  CalSyslogLine(6, "%s", "passes");
  EXPECT_EQ(printed, std::vector<std::string>{"passes"});
}

// Setting a level has no effect here: it reads kLevelNone afterwards, and even the highest level
// gives a dead line.
TEST(NullLoggerTest, DropsEverythingAndKeepsItsLevel) {
  NullLogger& null = nullLogger();
  EXPECT_EQ(null.name(), "NullLogger");
  null.setLevel(0);
  EXPECT_EQ(null.getLevel(), kLevelNone);
  EXPECT_EQ(null.maxLineLength(), 0u);
  EXPECT_FALSE(null.log8().live());
}

}  // namespace
