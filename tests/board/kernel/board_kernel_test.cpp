// Whole-board behaviour of the kernel: long waits in virtual time, repeatable runs, the card
// program's boot loop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bsp_console.h"
#include "cal/kernel/CalKernel.h"
#include "sim/harness.h"
#include "support/scratch_dir.h"

namespace {

void say(const std::string& text) { BSP_ConsoleWrite(text.data(), text.size()); }

// Whole microseconds come from dividing the counter by its ticks per microsecond, so the counter
// must run at 1 MHz or faster, or the divisor is zero. The width of 8 pads 200 s to "[ 200.000] ",
// and the expected strings below rely on that blank.
std::string stamp() {
  const uint64_t us = timeGetCounter() / (timeGetCounterFrequency() / 1000000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%8.3f] ", static_cast<double>(us) / 1e6);
  return buf;
}

// A server that waits up to 300 s for a client that comes after 200 s, a beacon every 30 s, and a
// watchdog kick every 10 s.
void server_scenario() {
  // Static because the task entries are lambdas without captures, which is what lets them convert
  // to plain function pointers. Each run creates the semaphore anew and deletes it at the end.
  static SemaphoreHandle client;
  semaphoreCreate(&client, 0, "client");
  ThreadHandle server, beacon, clientThread;
  threadCreateExt(
      &server,
      [](void*) {
        say(stamp() + "server waits\r\n");
        const CalError e = semaphoreWait(client, 300000);
        say(stamp() + "server " + (e == CAL_OK ? "served" : "timed out") + "\r\n");
        // The second wait starts at 200 s, when the first was served, and no further signal comes,
        // so it runs out at 200 + 300 = 500 s.
        if (semaphoreWait(client, 300000) == CAL_ERR_TIMEOUT) say(stamp() + "server gives up\r\n");
      },
      nullptr, "server", 4, 8192);
  threadCreateExt(
      &beacon,
      [](void*) {
        for (int i = 0; i < 20; ++i) {
          threadSleep(30000);
          say(stamp() + "beacon\r\n");
        }
      },
      nullptr, "beacon", 6, 8192);
  threadCreateExt(
      &clientThread,
      [](void*) {
        threadSleep(200000);
        semaphoreSignal(client);
      },
      nullptr, "", 8, 8192);
  // 60 sleeps of 10 s end at 600 s, the very moment the 20th beacon falls due.
  for (int i = 0; i < 60; ++i) threadSleep(10000);  // the main task kicks a watchdog
  say(stamp() + "main done\r\n");
  // The tasks go before the semaphore, as the server and client entries use it.
  for (ThreadHandle t : {server, beacon, clientThread}) threadDelete(t, true);
  semaphoreDelete(client);
}

// (How fast virtual time runs is the kernel benchmark's figure, not this test's.)
TEST(BoardKernel, LongWaitScenarioRunsTheSameEveryTime) {
  const sim::BoardResult first = sim::run_board(server_scenario);
  const sim::BoardResult second = sim::run_board(server_scenario);
  ASSERT_TRUE(first.returned) << first.detail;
  // The time stamps are part of the text, so a wake-up that moves by a millisecond or two tasks
  // that swap order break the equality.
  EXPECT_EQ(first.console, second.console);
  EXPECT_NE(first.console.find("[ 200.000] server served"), std::string::npos) << first.console;
  EXPECT_NE(first.console.find("[ 500.000] server gives up"), std::string::npos) << first.console;
  // Pins the tie at 600 s: the main task's line must directly follow the 19th beacon, with no 20th
  // in between.
  EXPECT_NE(first.console.find("[ 570.000] beacon\r\n[ 600.000] main done"), std::string::npos) << first.console;
}

struct CardRun {
  int status;
  std::string out;
};

// The board path and the extra options enter a shell command unquoted, so they must hold no
// blanks. Only standard output is collected. A status of -1 means the program could not be started
// or did not exit normally.
CardRun run_card(const std::filesystem::path& board, const std::string& extra) {
  const std::string cmd = std::string(CARD_TEST_APP) + " --board " + board.string() + " " + extra;
  CardRun r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int w = pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

// The boot count lives in the board directory, so it carries over from one process to the next:
// the second run starts at boot 2 and goes straight to the handoff.
TEST(BoardKernel, CardBootsAgainAfterRestartAndReportsTheHandoff) {
  const std::filesystem::path board = test_support::scratch_dir("quarn-card");

  const CardRun once = run_card(board, "--boots 1");
  EXPECT_EQ(once.status, 3) << once.out;  // restart, no boots left
  EXPECT_NE(once.out.find("card: boot ended: restart: watchdog"), std::string::npos) << once.out;

  const CardRun again = run_card(board, "");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("boot 2\r\nhandoff to 0x00100000"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("card: 00100000: de ad be ef 01 02 03 04 00"), std::string::npos) << again.out;

  // Removing the directory resets the count, so the last run passes through both boots in one
  // process.
  std::filesystem::remove_all(board);
  const CardRun both = run_card(board, "");
  EXPECT_EQ(both.status, 0) << both.out;
  EXPECT_NE(both.out.find("boot 1\r\ncard: boot ended: restart: watchdog\ncard: restarting\nboot 2"),
            std::string::npos)
      << both.out;
  std::filesystem::remove_all(board);
}

}  // namespace
