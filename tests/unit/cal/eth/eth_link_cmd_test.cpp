// The counter simulation command over a link's shared part, and the link adding its increments.
#include <gtest/gtest.h>

#include <cstdarg>
#include <limits>

#include "support/eth_board.h"
#include "cal/eth/EthLinkCmd.h"

namespace {

// Follows a simulated counter increment from the shell words, through the command's callback, into
// the link's shared part and out again through a link's counters. The command tests compare the
// one text printed per call with the increments left behind, so a refusal must show in both. The
// increments lie in one flat array, 56 to a block. The last tests leave the shell out: they call
// the shared part directly, then give one to a link on the simulated board.
struct View : cc::shell::IShellView {
  void print(const char* format, ...) override {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at 4095 characters, so an answer that carries the whole help has to
    // stay within that to compare equal.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    texts.emplace_back(buffer);
  }
  std::vector<std::string> texts;
};

struct CmdTest : testing::Test {
  // The default arguments let TEST_F build the fixture without parameters, while a derived fixture
  // passes its own.
  explicit CmdTest(bool multiPort = false, unsigned blocks = 1)
      : common(blocks),
        cmd([this](uint8_t op, uint8_t key, uint8_t port, uint64_t value) {
              return common.simulate(op, key, port, value);
            },
            multiPort) {}
  std::string run(std::vector<std::string> words) {
    View view;
    cmd.execute(cc::shell::CommandArguments(std::move(words)), view, nullptr);
    EXPECT_EQ(1u, view.texts.size()) << "one text per call";
    return view.texts.empty() ? "" : view.texts.back();
  }
  // Block 2, key 1 is element 2 * 56 + 1 = 113.
  uint64_t inc(unsigned key, unsigned block = 0) { return common.simulatedIncrements[block * 56 + key].load(); }

  // Declared before cmd, so it is built first and destroyed last; cmd's callback refers to it.
  cal::EthLinkCommon common;
  cal::EthLinkCmd cmd;
};

TEST_F(CmdTest, SubcommandsChangeTheIncrements) {
  EXPECT_EQ("inc succeeded", run({"inc", "rxOctets", "5"}));
  EXPECT_EQ("inc succeeded", run({"inc", "txCarriersenseErrors", "7"}));
  // rxOctets is key 0 and txCarriersenseErrors key 27. With both set, the reset below must clear
  // the one and leave the other for resetall.
  EXPECT_EQ(5u, inc(0));
  EXPECT_EQ(7u, inc(27));
  EXPECT_EQ("reset succeeded", run({"reset", "rxOctets"}));
  EXPECT_EQ(0u, inc(0));
  EXPECT_EQ(7u, inc(27));
  EXPECT_EQ("resetall succeeded", run({"resetall"}));
  EXPECT_EQ(0u, inc(27));
  run({"inc", "rxErrors", "1"});
  // 1 + (2^64 - 1) is 2^64, which is 0 in 64 bits. The command reports success all the same.
  EXPECT_EQ("inc succeeded", run({"inc", "rxErrors", std::to_string(std::numeric_limits<uint64_t>::max())}));
  EXPECT_EQ(0u, inc(7)) << "increments wrap";
}

TEST_F(CmdTest, RefusalsChangeNothing) {
  const std::string help = cmd.help();
  const std::string badForm = "Invalid subcommand or number of arguments." + help;
  // The four bad values fail in different ways: trailing letters, a sign, no digits at all, and
  // 2^64, one more than a uint64_t holds.
  struct Case {
    std::vector<std::string> words;
    std::string answer;
  } cases[] = {
      {{}, "Invalid number of arguments." + help},
      {{"inc", "rxOctets"}, badForm},
      {{"resetall", "now"}, badForm},
      {{"reset"}, badForm},
      {{"add", "rxOctets", "1"}, badForm},
      {{"inc", "rxOctets", "5abc"}, "Invalid increment value: 5abc"},
      {{"inc", "rxOctets", "-1"}, "Invalid increment value: -1"},
      {{"inc", "rxOctets", ""}, "Invalid increment value: "},
      {{"inc", "rxOctets", "18446744073709551616"}, "Invalid increment value: 18446744073709551616"},
      {{"inc", "RxOctets", "1"}, "Invalid diagnostic name: RxOctets"},
      {{"reset", "mdioReadErrors"}, "Invalid diagnostic name: mdioReadErrors"},
  };
  // A nonzero increment in place beforehand exposes a refused reset or resetall that cleared
  // something, which an all-zero array would hide.
  common.simulatedIncrements[3].store(9);
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer, run(c.words)) << (c.words.empty() ? "" : c.words[0]);
  }
  for (unsigned k = 0; k < 56; ++k) EXPECT_EQ(k == 3 ? 9u : 0u, inc(k)) << k;
}

TEST_F(CmdTest, HelpListsEveryNameInKeyOrder) {
  const std::string help = cmd.help();
  EXPECT_EQ(0u, help.find("Simulates Diagnostic counts for Ethernet Interface\r\nSpecify a sub-command"));
  const size_t first = help.find("\r\n\t\trxOctets");
  const size_t nonni = help.find("\r\n\t\trxNonnicastPackets");
  const size_t last = help.find("\r\n\t\ttxCarriersenseErrors");
  EXPECT_LT(first, nonni);
  EXPECT_LT(nonni, last);
  // The last name must end the text, without even a line end after it.
  EXPECT_EQ(help.size(), last + std::string("\r\n\t\ttxCarriersenseErrors").size());
  EXPECT_EQ(std::string::npos, help.find("Specify port"));
}

// Turns the port word on but keeps a single block, so that a port can be valid as a word and still
// have no increments behind it.
struct MultiPortCmd : CmdTest {
  MultiPortCmd() : CmdTest(true, 1) {}
};

TEST_F(MultiPortCmd, PortWordComesFirst) {
  EXPECT_NE(std::string::npos, cmd.help().find("\r\nSpecify port ==> port values are cpu/1/2"));
  EXPECT_EQ("inc succeeded", run({"cpu", "inc", "rxOctets", "2"}));
  EXPECT_EQ("inc succeeded", run({"1", "inc", "rxOctets", "3"})) << "one block serves port 1 too";
  // 2 from cpu and 3 from port 1 met in the same element.
  EXPECT_EQ(5u, inc(0));
  EXPECT_EQ("inc failed", run({"2", "inc", "rxOctets", "3"})) << "no block for port 2";
  EXPECT_EQ("Invalid port: CPU", run({"CPU", "inc", "rxOctets", "3"}));
  EXPECT_EQ("Invalid subcommand or number of arguments." + cmd.help(), run({"cpu"}));
  EXPECT_EQ(5u, inc(0));
}

TEST(EthLinkCmdEmpty, AnEmptySimulationThrows) {
  // An empty std::function passes the constructor; the exception comes from calling it, and
  // execute lets it through to the caller.
  cal::EthLinkCmd cmd(nullptr, false);
  View view;
  EXPECT_THROW(cmd.execute(cc::shell::CommandArguments({"resetall"}), view, nullptr), std::bad_function_call);
}

TEST(EthLinkCommonBlocks, PortsChooseTheirBlock) {
  cal::EthLinkCommon three(3);
  // The arguments are operation, key, port and value. Operation 0 adds, 1 clears one key, and 2
  // clears without looking at the key, which is why key 56 is accepted for it below.
  EXPECT_TRUE(three.simulate(0, 1, 2, 4));
  EXPECT_EQ(4u, three.simulatedIncrements[2 * 56 + 1].load());
  // Three blocks serve ports 0 to 2 and keys run from 0 to 55, so port 3 and key 56 are each the
  // first value out of range.
  EXPECT_FALSE(three.simulate(0, 1, 3, 4));
  EXPECT_FALSE(three.simulate(0, 56, 0, 4));
  EXPECT_TRUE(three.simulate(2, 56, 2, 0));
  EXPECT_EQ(0u, three.simulatedIncrements[2 * 56 + 1].load());
  EXPECT_FALSE(three.simulate(3, 1, 0, 0));
}

struct LinkIncrements : ethtest::EthBoard {};

TEST_F(LinkIncrements, CountersAddThePortsIncrement) {
  auto r = sim::run_board([&] {
    // The factory's link keeps one block; reach it the way the command does.
    cal::EthLinkCommon* common = new cal::EthLinkCommon(1);
    auto link = std::make_shared<cal::EthLink>("X0", common);
    ASSERT_TRUE(link->initialiseMac());
    uint64_t v = 0;
    ASSERT_TRUE(link->getDiagnosticCounter(cal::eth::keys::rxOctets, &v));
    EXPECT_EQ(0u, v);
    common->simulate(0, 0, 0, 5);
    common->simulate(0, 28, 0, 2);
    ASSERT_TRUE(link->getDiagnosticCounter(cal::eth::keys::rxOctets, &v));
    EXPECT_EQ(5u, v);
    ASSERT_TRUE(link->getPortDiagnostic(cal::eth::keys::rxOctets, 1, &v));
    EXPECT_EQ(5u, v) << "port 1 shares the single block";
    ASSERT_TRUE(link->getDiagnosticCounter(cal::eth::keys::reserved28, &v));
    // This counter reads 1 by itself, and the simulated 2 is added to it.
    EXPECT_EQ(3u, v);
    // A value no counter here has, so that a refused read which still wrote to v would show.
    v = 10;
    EXPECT_FALSE(link->getPortDiagnostic(cal::eth::keys::rxOctets, 2, &v));
    EXPECT_EQ(10u, v) << "no third block: nothing added";
    common->simulate(1, 0, 0, 0);
    ASSERT_TRUE(link->getDiagnosticCounter(cal::eth::keys::rxOctets, &v));
    EXPECT_EQ(0u, v);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace
