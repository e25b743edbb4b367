// The TCP/IP kit on the simulated board: its task under the card's kernel, sockets with the kit's
// numbers over the stack's loopback interface, stop and start again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cal/kernel/CalKernel.h"
#include "network/tl/tcpip/port/TcpipPort.h"
#include "sim/harness.h"
#include "unit/network/capture_logger.h"
#include "xnet/xnet.h"

namespace {

// Runs both ends of TCP connections inside one simulated board. onBoard() resets the stack and
// runs a body on the board; the body starts the module, opens a listening socket with listener(),
// reaches it with connected() and accepts the other end. A receive or accept that has to wait
// while the body does something else goes into a Task, whose semaphore tells the body when it has
// ended. The tests share this port, and after the board stops they check that the body came back.
constexpr uint16_t kPort = 2020;

xnet_sockaddr_in loopback(uint16_t port) {
  xnet_sockaddr_in a{};
  a.sin_family = XNET_AF_INET;
  // The port is given in host order and swapped here; xnet_inet_addr() already delivers network
  // order.
  a.sin_port = xnet_htons(port);
  a.sin_addr = xnet_inet_addr("127.0.0.1");
  return a;
}

int listener(uint16_t port) {
  const int s = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
  EXPECT_GE(s, 0);
  const int one = 1;
  // Has to be set before the bind to have an effect on it. It lets the port be bound again while
  // an earlier connection on it may linger.
  EXPECT_EQ(xnet_setsockopt(s, XNET_SOL_SOCKET, XNET_SO_REUSEADDR, &one, sizeof one), 0);
  xnet_sockaddr_in any = loopback(port);
  // Bound to any address, which includes the loopback address that connected() uses.
  any.sin_addr = XNET_INADDR_ANY;
  EXPECT_EQ(xnet_bind(s, &any, sizeof any), 0);
  EXPECT_EQ(xnet_listen(s, 1), 0);
  return s;
}

int connected(uint16_t port) {
  const int s = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
  const xnet_sockaddr_in to = loopback(port);
  if (xnet_connect(s, &to, sizeof to) == 0) return s;
  // The close may overwrite errno, so the reason of the failed connect is kept across it for the
  // caller.
  const int e = errno;
  xnet_close(s);
  errno = e;
  return -1;
}

// A task that runs a body and signals its end.
struct Task {
  // Bodies capture locals of their creator by reference, so the creator must join before those
  // locals go away.
  std::function<void()> body;
  SemaphoreHandle done = nullptr;
  static void entry(void* self) {
    auto* t = static_cast<Task*>(self);
    t->body();
    semaphoreSignal(t->done);
    // The task sleeps here instead of returning from its entry. After the signal it no longer
    // touches the Task object, which the joining side may destroy.
    threadSleep(0xFFFFFFFFu);
  }
  void start(const char* name) {
    // Starts at zero and is created before the thread, so the body's end always finds a semaphore
    // to signal. One start allows one join.
    semaphoreCreate(&done, 0, "task done");
    ThreadHandle h;
    ASSERT_EQ(threadCreateExt(&h, entry, this, name, 6, 64 * 1024), CAL_OK);
  }
  void join() { semaphoreWait(done, 0); }
};

sim::BoardResult onBoard(const std::function<void()>& body) {
  // Clears what an earlier test left in the stack before a new board starts.
  xnet_reset();
  return sim::run_board(body);
}

TEST(TcpipKit, EchoOverLoopbackWithTheKitsNumbers) {
  auto r = onBoard([] {
    errno = 0;
    EXPECT_EQ(xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0), -1) << "the kit is not started";
    EXPECT_EQ(errno, XNET_ENETDOWN);
    ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
    EXPECT_EQ(xnet_tasks_in_use(), 1);  // "tcp/ipd"
    const int srv = listener(kPort);
    Task server;
    std::string got;
    server.body = [&] {
      xnet_sockaddr_in peer{};
      unsigned len = sizeof peer;
      const int c = xnet_accept(srv, &peer, &len);
      // On failure this leaves only the body lambda; entry() still signals, so the join below does
      // not hang.
      ASSERT_GE(c, 0);
      EXPECT_EQ(peer.sin_addr, xnet_inet_addr("127.0.0.1"));
      // The keep-alive settings the update server makes.
      const int idle = 30, interval = 5, count = 3, on = 1;
      EXPECT_EQ(xnet_setsockopt(c, XNET_IPPROTO_TCP, XNET_TCP_KEEPIDLE, &idle, sizeof idle), 0);
      EXPECT_EQ(xnet_setsockopt(c, XNET_IPPROTO_TCP, XNET_TCP_KEEPINTVL, &interval, sizeof interval), 0);
      EXPECT_EQ(xnet_setsockopt(c, XNET_IPPROTO_TCP, XNET_TCP_KEEPCNT, &count, sizeof count), 0);
      EXPECT_EQ(xnet_setsockopt(c, XNET_SOL_SOCKET, XNET_SO_KEEPALIVE, &on, sizeof on), 0);
      char buf[64];
      long n;
      // Ends with 0 when the client closes, or with a negative result on an error.
      while ((n = xnet_recv(c, buf, sizeof buf, 0)) > 0) {
        got.append(buf, size_t(n));
        EXPECT_EQ(xnet_send(c, buf, size_t(n), 0), n);
      }
      xnet_close(c);
    };
    server.start("echo");
    const int cl = connected(kPort);
    ASSERT_GE(cl, 0);
    // 5000 bytes against the server's 64-byte buffer force at least 79 rounds of the echo loop.
    const std::string text(5000, 'e');
    EXPECT_EQ(xnet_send(cl, text.data(), text.size(), 0), long(text.size()));
    std::string back;
    char buf[1024];
    while (back.size() < text.size()) {
      const long n = xnet_recv(cl, buf, sizeof buf, 0);
      // Must be fatal: with 0 or -1 the text would never get complete and the loop would not end.
      ASSERT_GT(n, 0);
      back.append(buf, size_t(n));
    }
    EXPECT_EQ(back, text);
    int type = 0;
    unsigned len = sizeof type;
    EXPECT_EQ(xnet_getsockopt(cl, XNET_SOL_SOCKET, XNET_SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, XNET_SOCK_STREAM);
    // The close ends the server's receive loop. Joining first would wait for ever, as the server
    // would still expect data.
    xnet_close(cl);
    server.join();
    // Read only after the join, when the server task no longer appends to it.
    EXPECT_EQ(got, text);

    // Kit error numbers: nothing listens, nothing to accept, unknown option, bad socket.
    errno = 0;
    EXPECT_EQ(connected(kPort + 1), -1);
    EXPECT_TRUE(errno == XNET_ECONNRESET || errno == XNET_ECONNREFUSED) << errno;
    int nonblocking = 1;
    // Without this the accept below would block, as no connection is waiting.
    EXPECT_EQ(xnet_ioctl(srv, XNET_FIONBIO, &nonblocking), 0);
    errno = 0;
    EXPECT_EQ(xnet_accept(srv, nullptr, nullptr), -1);
    EXPECT_EQ(errno, XNET_EAGAIN);
    EXPECT_EQ(xnet_setsockopt(srv, XNET_SOL_SOCKET, 0x7777, &nonblocking, sizeof nonblocking), -1);
    EXPECT_EQ(errno, XNET_ENOPROTOOPT);
    EXPECT_EQ(xnet_close(49), -1);
    EXPECT_EQ(errno, XNET_EBADF);
    xnet_close(srv);
    // The client, the accepted socket and the listener are closed by now, and connected() closed
    // the one whose connect failed.
    EXPECT_EQ(xnet_sockets_in_use(), 0);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

TEST(TcpipKit, SelectWaitsAndCloseWakesABlockedReceive) {
  auto r = onBoard([] {
    ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
    const int srv = listener(kPort);
    xnet_fd_set read;
    XNET_FD_ZERO(&read);
    XNET_FD_SET(srv, &read);
    xnet_timeval t{2, 0};
    const uint64_t before = timeGetCounter();
    EXPECT_EQ(xnet_select(srv + 1, &read, nullptr, nullptr, &t), 0);  // time-out
    const double waited = double(timeGetCounter() - before) / timeGetCounterFrequency();
    EXPECT_NEAR(waited, 2.0, 0.1);

    const int cl = connected(kPort);
    ASSERT_GE(cl, 0);
    // The time-out left the set without the listener, so it must be filled again before the next
    // wait.
    XNET_FD_ZERO(&read);
    XNET_FD_SET(srv, &read);
    // A connection waiting to be accepted makes a listening socket readable.
    EXPECT_EQ(xnet_select(srv + 1, &read, nullptr, nullptr, &t), 1);
    EXPECT_TRUE(XNET_FD_ISSET(srv, &read));
    const int c = xnet_accept(srv, nullptr, nullptr);
    ASSERT_GE(c, 0);

    // A task blocked in a receive comes back when another task closes the socket.
    Task reader;
    // Nothing is ever sent to this socket, so the value stays 1 until the receive returns with 0
    // or an error.
    std::atomic<long> result{1};
    reader.body = [&] {
      char b;
      result = xnet_recv(c, &b, 1, 0);
    };
    reader.start("reader");
    // Gives the reader time to get into its receive; otherwise the close could come before it.
    threadSleep(100);
    EXPECT_EQ(result.load(), 1) << "still blocked";
    EXPECT_EQ(xnet_close(c), 0);
    reader.join();
    EXPECT_LE(result.load(), 0);
    xnet_close(cl);
    xnet_close(srv);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

// A frame goes as a small length write and its body: with TCP_NODELAY the body does not wait for the
// ACK of the length, which the receiving stack delays.
TEST(TcpipKit, NoDelaySendsTheSecondSmallWriteAtOnce) {
  auto r = onBoard([] {
    ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
    const int srv = listener(kPort);
    const int cl = connected(kPort);
    ASSERT_GE(cl, 0);
    const int c = xnet_accept(srv, nullptr, nullptr);
    ASSERT_GE(c, 0);
    const int on = 1;
    EXPECT_EQ(xnet_setsockopt(cl, XNET_IPPROTO_TCP, XNET_TCP_NODELAY, &on, sizeof on), 0);
    int value = 0;
    unsigned len = sizeof value;
    EXPECT_EQ(xnet_getsockopt(cl, XNET_IPPROTO_TCP, XNET_TCP_NODELAY, &value, &len), 0);
    EXPECT_NE(value, 0);
    const std::string body(100, 'b');
    const uint64_t before = timeGetCounter();
    EXPECT_EQ(xnet_send(cl, "\0\0\0d", 4, 0), 4);
    EXPECT_EQ(xnet_send(cl, body.data(), body.size(), 0), long(body.size()));
    std::string got;
    char buf[256];
    while (got.size() < 104) {
      const long n = xnet_recv(c, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
    const double ms = 1e3 * double(timeGetCounter() - before) / timeGetCounterFrequency();
    EXPECT_LT(ms, 10.0) << "the body waited for the delayed ACK";
    xnet_close(c);
    xnet_close(cl);
    xnet_close(srv);
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

// Connections the program never accepted go with their listener: lwIP's own clean-up of them
// would trip its assertion ("netconn marked closed"); the port is served again afterwards.
TEST(TcpipKit, AListenerClosesWithConnectionsItNeverAccepted) {
  CaptureLogger log;
  xnet_port::setTcpipPortLog(log.logger());
  auto r = onBoard([] {
    ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0);
    int srv = listener(kPort);
    int clients[3];
    for (int& c : clients) ASSERT_GE(c = connected(kPort), 0);
    threadSleep(100);
    EXPECT_EQ(xnet_close(srv), 0);
    for (int c : clients) {
      char b;
      EXPECT_LE(xnet_recv(c, &b, 1, 0), 0) << "the connection went with its listener";
      xnet_close(c);
    }
    srv = listener(kPort);
    const int cl = connected(kPort);
    EXPECT_GE(xnet_accept(srv, nullptr, nullptr), 0);
    xnet_close(cl);
    xnet_close(srv);
  });
  xnet_port::setTcpipPortLog(nullptr);
  ASSERT_TRUE(r.returned) << r.detail << r.console;
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("assertion failed"), std::string::npos) << line;
}

TEST(TcpipKit, StartAndStopTenTimesLeaksNothing) {
  auto r = onBoard([] {
    int objects = -1;
    for (int run = 0; run < 10; ++run) {
      ASSERT_EQ(netModule(XNET_MODULE_START, nullptr), 0) << run;
      EXPECT_EQ(xnet_set_hostname(std::string(254, 'h').c_str()), 0);
      EXPECT_EQ(xnet_set_hostname(std::string(255, 'h').c_str()), -1);
      const int srv = listener(kPort);
      const int cl = connected(kPort);
      ASSERT_GE(cl, 0) << run;
      const int c = xnet_accept(srv, nullptr, nullptr);
      EXPECT_EQ(xnet_send(cl, "x", 1, 0), 1);
      char b = 0;
      EXPECT_EQ(xnet_recv(c, &b, 1, 0), 1);
      // The listener, the client and the accepted socket, all left open on purpose for the
      // shutdown.
      EXPECT_EQ(xnet_sockets_in_use(), 3);
      // The first run sets the mark and later runs must match it, so an object leaked per round
      // would show as growth.
      if (run == 0) objects = xnet_objects_in_use();
      EXPECT_EQ(xnet_objects_in_use(), objects) << run;
      // Stopping closes what is still open.
      EXPECT_EQ(xnet_shutdown(), 0);
      EXPECT_EQ(xnet_running(), 0);
      EXPECT_EQ(xnet_objects_in_use(), 0) << run;
      EXPECT_EQ(xnet_tasks_in_use(), 0) << run;
    }
  });
  ASSERT_TRUE(r.returned) << r.detail << r.console;
}

}  // namespace
