// The TCP/IP kit's operating-system port on the card's kernel: tasks, waits in 10 ms ticks and the
// errno they leave, the one timer, the parameter store, the logger's levels.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cal/kernel/CalKernel.h"
#include "network/tl/tcpip/port/TcpipPort.h"
#include "sim/harness.h"
#include "tests/unit/network/capture_logger.h"

namespace {

using namespace xnet_port;

// Matches a part of a line, so whatever the logger puts around the message does not matter.
bool logged(const CaptureLogger& log, const std::string& part) {
  for (const auto& l : log.lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(TcpipPort, TasksAndTicks) {
  auto r = sim::run_board([] {
    EXPECT_EQ(kernelInit(), 100u);
    // A lambda converts to a plain function pointer only without captures, so the counter is
    // static to be reachable from the task.
    static std::atomic<int> ran{0};
    auto entry = [](void*) {
      ++ran;
      // Keeps the task blocked for good, so that it still exists when it is deleted below.
      taskSleep(-1);
    };
    EXPECT_EQ(taskCreate("tcp/ipd", 4096, 58, entry, nullptr, 0), nullptr);  // only the kit's priority
    EXPECT_EQ(taskCreate("tcp/ipd", 4096, 59, entry, nullptr, 1), nullptr);
    TaskHandle t = taskCreate("tcp/ipd", 4096, 59, entry, nullptr, 0);
    ASSERT_NE(t, nullptr);
    // Gives the new task a tick in which to run up to its own sleep.
    taskSleep(1);
    EXPECT_EQ(ran.load(), 1);
    const uint64_t before = getOsTickCount();
    EXPECT_EQ(taskSleep(3), 0);
    EXPECT_EQ(getOsTickCount() - before, 3u);  // 30 ms
    EXPECT_EQ(getOsTickCount2(), getOsTickCount());
    EXPECT_EQ(taskDelete(&t), 0);  // blocked in its sleep: deleted by force
    EXPECT_EQ(t, nullptr);
    errno = 0;
    // The first delete cleared the handle, so the second one finds null and answers EFAULT instead
    // of touching a task that is gone.
    EXPECT_EQ(taskDelete(&t), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(taskPreSleep(7), 7);
  });
  ASSERT_TRUE(r.returned) << r.detail;
}

TEST(TcpipPort, WaitsAndTheirErrors) {
  CaptureLogger log;
  // The port keeps this logger beyond the call, so it is taken out again at the end, before the
  // local log is destroyed.
  setTcpipPortLog(log.logger());
  auto r = sim::run_board([] {
    // The last argument differs from the accepted call below; that mode is refused and logged.
    EXPECT_EQ(semCreate("bad", 0, 1), nullptr);
    SemHandle s = semCreate("tcpevent", 0, 0);
    ASSERT_NE(s, nullptr);
    errno = 0;
    EXPECT_EQ(semPend(s, 0), -1);  // nothing to take, no waiting
    EXPECT_EQ(errno, EAGAIN);
    const uint64_t before = getOsTickCount();
    // The wait is counted in ticks, so 5 means 50 ms, and running out of time leaves the same
    // EAGAIN as not waiting at all.
    EXPECT_EQ(semPend(s, 5), -1);  // a finite wait of 5 ticks
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(getOsTickCount() - before, 5u);
    // The post stays counted although nobody waits, so the endless wait that follows returns at
    // once.
    semPost(s);
    EXPECT_EQ(semPend(s, -1), 0);
    errno = 0;
    // Of the negative waits, -1 means forever; -7 is refused with EINVAL rather than taken as
    // endless.
    EXPECT_EQ(semPend(s, -7), -1);
    EXPECT_EQ(errno, EINVAL);
    semDelete(&s);
    EXPECT_EQ(s, nullptr);
    semDelete(nullptr);

    MutHandle m = mutCreate("tcpintrn");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mutPend(m, -1, 0), 0);
    EXPECT_EQ(mutPend(m, 0, 0), 0);  // recursive for its owner
    // Two takings need two posts before the mutex is free to be deleted.
    mutPost(m);
    mutPost(m);
    mutDelete(&m);
    EXPECT_EQ(m, nullptr);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(logged(log, "Unsupported mode in semCreate()."));
  EXPECT_TRUE(logged(log, "Unsupported wait mode in semPend()."));
  EXPECT_TRUE(logged(log, "Null pointer in semDelete()."));
  setTcpipPortLog(nullptr);
}

TEST(TcpipPort, OneTimerAtATime) {
  auto r = sim::run_board([] {
    static std::atomic<int> fired{0};
    TimerWrapper* t = tmrCreate("tcptimer");
    ASSERT_NE(t, nullptr);
    // One start keeps firing at each tick until the timer is deleted; the second start must not
    // replace the running callback.
    EXPECT_EQ(tmrStart(1, [](void*) { ++fired; }, nullptr, t), 0);
    errno = 0;
    EXPECT_EQ(tmrStart(1, [](void*) {}, nullptr, t), -1);  // already running
    EXPECT_EQ(errno, EBUSY);
    threadSleep(100);
    // 100 ms at 10 ms each gives 10 calls; one more or less is allowed for where the ticks fall.
    EXPECT_GE(fired.load(), 9);  // every 10 ms
    EXPECT_LE(fired.load(), 11);
    tmrDelete(&t);
    EXPECT_EQ(t, nullptr);
  });
  ASSERT_TRUE(r.returned) << r.detail;
}

TEST(TcpipPort, ParameterStoreAndTexts) {
  const uint8_t address[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(NvWrite("X0", address, kNvAddress6), 0);
  uint8_t out[16] = {};
  EXPECT_EQ(NvRead("X0 static", out, kNvAddress6), 0);  // the key is the name up to its blank
  EXPECT_EQ(std::memcmp(out, address, 16), 0);
  // The bare key is not accepted for reading, although an address is stored under it.
  EXPECT_EQ(NvRead("X0", out, kNvAddress6), -1);
  EXPECT_EQ(NvRead("X1 static", out, kNvAddress6), -1);
  EXPECT_EQ(NvWrite("HOSTNAME", "card", kNvText), -1);  // the kit's own writes are refused
  EXPECT_EQ(NvWrite("AutoIP Addr", address, kNvAddress4), -1);
  EXPECT_EQ(NvWrite("MDNS_INSTANCE_NAME", "drive A", kNvText), 0);
  char name[32];
  // Filled with a non-zero byte so that the check of name[31] means something: the text ends at
  // index 7, yet the last byte of the buffer is zero as well.
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(NvReadString("MDNS_INSTANCE_NAME", name, sizeof name), 0);
  EXPECT_STREQ(name, "drive A");
  EXPECT_EQ(name[31], '\0');
  EXPECT_EQ(NvReadString("PASSWORD", name, sizeof name), -1);  // no account parameters
  EXPECT_EQ(NvResult(-1), -1);

  EXPECT_EQ(strcasecmp_tcpip("Drive.Local", "drive.local"), 0);
  // A text that is the beginning of the other one sorts before it.
  EXPECT_EQ(strcasecmp_tcpip("drive", "drives"), -1);
  std::string host, domain;
  splitFQDN("card.example.com", 16, host, domain);
  // The split falls on the first dot, so the domain keeps its own.
  EXPECT_EQ(host, "card");
  EXPECT_EQ(domain, "example.com");
}

TEST(TcpipPort, LogLevelsAndAssertions) {
  CaptureLogger log;
  log.logger()->setLevel(0);
  WriteLog(1, "before a logger");  // nothing, and no crash
  setTcpipPortLog(log.logger());
  WriteLog(1, std::string("severity one"));
  WriteLog(4, "severity four");
  AssertError(42, "tcp.c");
  setTcpipPortLog(nullptr);
  const auto lines = log.lines();
  // Three lines, not four: the message written before a logger was set is dropped, not kept for
  // later.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("severity one"), std::string::npos);
  EXPECT_NE(lines[2].find("TCP/IP stack assertion failed, file 'tcp.c' line 42"), std::string::npos);
}

}  // namespace
