// The application's console and log sinks, on the simulated board with the card's flash0.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "boot_counter.h"
#include "console.h"
#include "kesh/util.h"
#include "support/fs_board.h"

namespace {

class AppConsole : public fsboard::FsBoard {};

TEST_F(AppConsole, LinesGoThroughTheLockAndThePersistentLogStartsOnRequest) {
  const sim::BoardResult r = boot([] {
    EXPECT_EQ(print_syncro("%s", "too early"), 0);  // no lock yet: nothing printed
    ASSERT_EQ(mutexCreate(&printMutex, "print_mtx"), 0u);
    FileSystemInit();
    kesh::mkdir_for_path("/flash0/logs/quarn.log");
    // The message is cut from 1500 to 1023 characters; the prefix is outside that limit and the
    // line end is still added.
    logWithPrefix(quarn::kPrefix, "%s", std::string(1500, 'x').c_str());
    // The percent sign sits in an argument, so it must reach the console unformatted.
    logWithPrefix(quarn::kPrefix, "%s", "100% done");
    kesh_log(nullptr, kesh::LOG_INFO, "before the trigger");
    // The first LOG_ALWAYS message starts the persistent log. Neither it nor the later "again" is
    // stored, and the trigger line must not follow the second one.
    kesh_log(nullptr, kesh::LOG_ALWAYS, "");
    kesh_log(nullptr, kesh::LOG_ALWAYS, "again");
    kesh_log(nullptr, kesh::LOG_INFO, "kept");
    kesh_log(nullptr, kesh::LOG_DEBUG, "printed only");
    // No argument belongs to this %s: the message is plain text and lands in the file unchanged.
    kesh_log(nullptr, kesh::LOG_ERROR, "bad %s");
    try {
      try {
        throw std::runtime_error("inner");
      } catch (...) {
        std::throw_with_nested(std::logic_error("outer"));
      }
    } catch (const std::exception& e) {
      logException(e);
    }
    const auto log = kesh::readfile(quarn::kPersistentLog);
    EXPECT_EQ(std::string(log.begin(), log.end()), "KESH INFO kept\nKESH ERROR bad %s\n");
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(fsboard::has(r.console, "QUARN - " + std::string(1023, 'x') + "\r\n")) << r.console.substr(0, 200);
  EXPECT_FALSE(fsboard::has(r.console, "too early"));
  EXPECT_TRUE(fsboard::has(r.console, "QUARN - 100% done\r\n"));
  EXPECT_TRUE(fsboard::has(r.console, "trigger persistent logging\r\n"));
  EXPECT_FALSE(fsboard::has(r.console, "againtrigger"));
  EXPECT_TRUE(fsboard::has(r.console, "printed only\r\n"));
  // The dynamic type of a nested throw is the library's wrapper of the outer exception.
  const size_t outer = r.console.find("logic_error>, what: 'outer'");
  const size_t inner = r.console.find("call stack: std::runtime_error, what: 'inner'");
  EXPECT_NE(outer, std::string::npos) << r.console;
  EXPECT_NE(inner, std::string::npos) << r.console;
  // The outer exception is reported first, then the one nested in it.
  EXPECT_LT(outer, inner);
}

TEST(BootCounter, CrcIsCcittFalse) {
  // The digits 1 to 9 are the customary check input for CRCs, and 0x29B1 is the published result
  // for this variant.
  const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(quarn::crc16_ccitt(check, sizeof check), 0x29B1);
  // Written as single characters so that sizeof is 4; a string literal would add its terminating
  // zero to the sum.
  const unsigned char five[] = {'5', ' ', '0', ' '};
  EXPECT_EQ(quarn::crc16_ccitt(five, sizeof five), 45917);
}

}  // namespace
