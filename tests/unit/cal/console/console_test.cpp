// Console system calls: line ends on the UART and the descriptor table's refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cal/console/CalConsole.h"
#include "sim/console.h"

namespace {

using namespace cal::console;

// Calls the console system calls directly and checks their return value, the text that reaches the
// simulated UART and the errno they leave. The simulated console keeps its text between calls, so
// it is cleared before each line-end case.
TEST(ConsoleCalls, LineEndsOnTheUart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"line\r\n", "line\r\n"},  // a printer that already ends its lines with CR LF
      {"\n\n", "\r\n\r\n"},
      {"cr\ralone", "cr\ralone"},
  };
  for (const Case &c : cases) {
    sim::console_clear();
    // The result counts the caller's bytes, not the added CRs: "a\nb" puts four bytes on the UART
    // and returns 3.
    EXPECT_EQ(_write(1, c.in.data(), int(c.in.size())), int(c.in.size()));
    EXPECT_EQ(sim::console_text(), c.out);
  }
  sim::console_clear();
  EXPECT_EQ(_write(2, "x", 0), 0);
  // A length of zero or less comes back unchanged with nothing sent, so -3 is the caller's own
  // number.
  EXPECT_EQ(_write(2, "x", -3), -3);
  EXPECT_EQ(sim::console_text(), "");
  consolePrintf("%d%%\n", 50);
  EXPECT_EQ(sim::console_text(), "50%\r\n");
}

TEST(ConsoleCalls, EveryDescriptorIsACharacterDevice) {
  char buf[4];
  auto failing = [](int result) {
    EXPECT_EQ(result, -1);
    return errno;
  };
  struct Case {
    const char *what;
    int (*call)(char *);
    int err;
  } cases[] = {
      {"read stdin", [](char *b) { return _read(0, b, 4); }, XFS_EBADF},
      {"read unknown", [](char *b) { return _read(7, b, 4); }, XFS_EBADF},
      {"close unknown", [](char *) { return _close(7); }, XFS_EBADF},
      {"close stdin", [](char *) { return _close(0); }, XFS_EBADF},
      {"seek", [](char *) { return _lseek(1, 10, 1); }, XFS_ESPIPE},
  };
  for (const Case &c : cases) {
    // Clearing errno keeps the preceding row's code from passing for this one's.
    errno = 0;
    EXPECT_EQ(failing(c.call(buf)), c.err) << c.what;
  }
  stat_TFS st{};
  EXPECT_EQ(_fstat(5, &st), 0);
  EXPECT_EQ(st.st_mode, 0x2000u);
  EXPECT_EQ(_isatty(9), 1);
}

}  // namespace
