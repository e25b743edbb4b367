// The card's TCP/IP stack against Linux's own stack and tools, on a TAP device in a network
// namespace of this test program's own: python zeroconf finds the card's service and talks TCP to
// it, ping reaches it, tshark sees its boot announcement, and Linux's answer is recognised; the
// kit's DHCP client takes, renews, rebinds and releases leases of dnsmasq. Needs root and
// /dev/net/tun; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cal/eth/EthLink.h"
#include "cal/eth/PhyLink.h"
#include "cal/kernel/CalKernel.h"
#include "e2e/network/netns.h"
#include "fixtures.h"
#include "kesh/storage.h"
#include "kesh/tls_comm.h"
#include "network/tl/tcpip/NetworkInterface/NetworkInterfaceRaw.h"
#include "network/tl/tcpip/adapter/TargetAdapter.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/gem/gem.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/phy/phy.h"
#include "sim/models/slcr/slcr.h"
#include "support/dhcp_interface.h"
#include "support/polling_task.h"
#include "unit/network/capture_logger.h"
#include "xnet/xnet.h"
#include "xnet/xnet_dhcp.h"
#include "support/scratch_dir.h"

using namespace e2e;

namespace {

using fieldbus::tl::tcpip::facade::TcpIpStack;

constexpr char kTap[] = "qnet0";
constexpr char kLinuxAddress[] = "169.254.200.1";
constexpr cal::eth::eth_addr kCardMac = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};
constexpr char kCardMacText[] = "00:00:1b:00:00:01";

// tshark on the TAP device: the fields of each frame its filter lets through into `out`, its
// messages into `out`.err; returns once tshark says the capture started.
pid_t startTshark(const std::string& out, const std::string& arguments) {
  const pid_t p = spawn(std::string("exec tshark -l -i ") + kTap + " " + arguments + " > " + out + " 2> " + out + ".err");
  for (int i = 0; i < 100 && readAll(out + ".err").find("Capture started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return p;
}

// The DHCP messages on the link, as tshark decodes them.
constexpr char kDhcpCapture[] =
    "-f 'udp port 67 or udp port 68' -T fields -e frame.time_relative -e eth.src -e ip.dst -e dhcp.option.dhcp"
    " -e dhcp.ip.client -e dhcp.option.renewal_time_value -e dhcp.option.rebinding_time_value -e dhcp.option.ip_address_lease_time";
struct Captured {
  double at;
  std::string src, dst;
  int type;
  std::string client;
};
// The card's messages of a type in a capture of kDhcpCapture.
std::vector<Captured> cardMessages(const std::string& path, int type) {
  std::vector<Captured> out;
  std::istringstream in(readAll(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Captured c;
    std::string at, kind;
    if (!std::getline(f, at, '\t') || !std::getline(f, c.src, '\t') || !std::getline(f, c.dst, '\t') ||
        !std::getline(f, kind, '\t'))
      continue;
    std::getline(f, c.client, '\t');
    c.at = std::atof(at.c_str());
    c.type = std::atoi(kind.c_str());
    if (c.src == kCardMacText && c.type == type) out.push_back(c);
  }
  return out;
}

// dnsmasq as the link's DHCP server with the router 10.77.0.254: addresses 10.77.0.50 to .60 for the
// lease given, its log in `log`, its leases in dir/leases.
pid_t startDnsmasq(const std::string& dir, const std::string& log, const std::string& lease,
                   const std::string& more = "") {
  const pid_t p = spawn(std::string("exec dnsmasq --no-daemon --port=0 --bind-interfaces --interface=") + kTap +
                        " --except-interface=lo --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0," + lease +
                        " --dhcp-option=option:router,10.77.0.254 --dhcp-leasefile=" + dir + "/leases" + more +
                        " > " + log + " 2>&1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return p;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The expiry dnsmasq's lease file gives the card's lease, 0 without one.
long leaseExpiry(const std::string& path) {
  std::istringstream in(readAll(path));
  std::string line;
  while (std::getline(in, line))
    if (line.find(kCardMacText) != std::string::npos) return std::atol(line.c_str());
  return 0;
}

// dnsmasq's T1 and T2 for the renewal tests, within its shortest lease.
constexpr double kT1 = 10, kT2 = 20;
constexpr char kShortTimes[] = " --dhcp-option=option:T1,10 --dhcp-option=option:T2,20";

// A TCP echo service of the card on port 2020, one client at a time.
struct EchoService {
  // The listening socket while the service runs, -1 before and after. It is both what stop closes
  // and what ends the accept loop, and it is atomic because the service's thread and stop's caller
  // share it.
  std::atomic<int> listener{-1};
  SemaphoreHandle done = nullptr;
  static void entry(void* self) {
    auto* e = static_cast<EchoService*>(self);
    const int s = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    xnet_sockaddr_in any{};
    any.sin_family = XNET_AF_INET;
    any.sin_port = xnet_htons(2020);
    // Published only when the socket, the bind and the listen all succeeded. Otherwise the loop
    // below is skipped and done is signalled at once, so stop does not hang.
    if (s >= 0 && xnet_bind(s, &any, sizeof any) == 0 && xnet_listen(s, 1) == 0) e->listener = s;
    while (e->listener >= 0) {
      const int c = xnet_accept(s, nullptr, nullptr);
      if (c < 0) break;
      // Static, to keep 8 KB off the thread's 32 KB stack; this works because clients are served
      // one after another.
      static char buf[8192];
      long n;
      while ((n = xnet_recv(c, buf, sizeof buf, 0)) > 0)
        for (long sent = 0; sent < n;) {
          const long k = xnet_send(c, buf + sent, size_t(n - sent), 0);
          if (k <= 0) break;
          sent += k;
        }
      xnet_close(c);
    }
    semaphoreSignal(e->done);
    // The thread parks here instead of returning. It must not touch e after the signal, because
    // stop may return at once and the service may be gone.
    threadSleep(0xFFFFFFFFu);
  }
  void start() {
    semaphoreCreate(&done, 0, "echo done");
    ThreadHandle h;
    threadCreateExt(&h, entry, this, "echo", 6, 32 * 1024);
  }
  void stop() {
    // exchange ends the loop and hands over the socket in one step, so it is closed once. A client
    // still connected is served to its end first, and stop waits that long.
    const int s = listener.exchange(-1);
    if (s >= 0) xnet_close(s);  // wakes the accept
    semaphoreWait(done, 0);
    semaphoreDelete(done);
  }
};

struct TapBoard : testing::Test {
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    try {
      tap = std::make_shared<sim::TapWire>(kTap);
    } catch (const std::system_error& e) {
      GTEST_SKIP() << "no TAP device: " << e.what();
    }
    ASSERT_EQ(0, std::system((std::string("ip link set dev ") + kTap + " up && ip addr add " + kLinuxAddress +
                              "/16 dev " + kTap)
                                 .c_str()));
    sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
    sim::gpio::gpio().attach();
    mdio->attach(1, std::make_shared<sim::Phy>(sim::Phy::Kind::TI));
    gem = std::make_unique<sim::Gem>(mdio, tap);
    sim::Bus::instance().attach(sim::Gem::kBase0, sim::Gem::kSize, *gem);
  }
  void TearDown() override {
    // gem is null when SetUp skipped or failed, and then nothing was attached to the bus.
    if (!gem) return;
    sim::Bus::instance().detach(*gem);
    sim::gpio::gpio().detach();
    sim::Bus::instance().detach(slcr);
  }

  // The card's stack started as fallback mode starts it, with the echo service, for as long as the
  // Linux side runs; the Linux side's output.
  std::string withRunningCard(const std::function<std::string()> linuxSide,
                              const std::function<void()>& cardService = nullptr,
                              const TcpIpStack::ProductItems& items = {
                                  {0x2A53480C, "quarn"}, {0x2A53480D, "0042"}, {9, "2.1"}}) {
    std::atomic<bool> ready{false}, finished{false};
    std::string output;
    std::thread peer([&] {
      while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      output = linuxSide();
      finished = true;
    });
    sim::BoardOptions options;
    options.time = sim::TimeMode::Real;
    auto r = sim::run_board(
        [&] {
          xnet_reset();
          TcpIpStack stack("X0", log.logger());
          EXPECT_TRUE(stack.initializeEthLink(kCardMac));
          test::PollingTask poller;
          poller.body = [&] { stack.poll(16); };
          poller.start();
          EXPECT_TRUE(stack.startTcpIp("ControlCardQuarn", {}, true, items, "3"));
          EchoService echo;
          echo.start();
          if (cardService) {
            ThreadHandle h;
            static std::function<void()> service;
            service = cardService;
            threadCreateExt(
                &h,
                [](void*) {
                  service();
                  threadSleep(0xFFFFFFFFu);
                },
                nullptr, "service", 6, 128 * 1024);
          }
          ready = true;
          while (!finished) threadSleep(50);
          echo.stop();
          poller.join();
          stack.stopTcpIp();
        },
        options);
    ready = true;
    peer.join();
    EXPECT_TRUE(r.returned) << r.detail;
    return output;
  }

  std::string lines() const {
    std::string all;
    for (const std::string& line : log.lines()) all += line + "\n";
    return all;
  }
  bool logged(const char* text) const {
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The card's client from an offer to a lease: the verdict, then the address; the address (0 for none).
  uint32_t takeLease(test::DhcpInterface& card, bool& offered) {
    for (int i = 0; i < 300 && !offered; ++i) {
      threadSleep(50);
      offered = logged("X0: undefined NetworkInterface event 14");
    }
    if (offered) card.adapter.dhcpOfferVerdict(card.index, 1);
    for (int i = 0; i < 300 && !logged("X0: Network interface is up"); ++i) threadSleep(50);
    return card.adapter.record(card.index)->ip_addr;
  }

  // The card's client in real time: a lease taken, `meanwhile` run, the client's state and address
  // read, and a restart, until `capture` (of kDhcpCapture) has the release.
  struct Leased {
    sim::BoardResult board;
    bool offered = false;
    uint32_t bound = 0, kept = 0;
    int state = 0;
  };
  Leased leaseThenRestart(const std::string& capture, const std::function<void()>& meanwhile) {
    Leased l;
    sim::BoardOptions options;
    options.time = sim::TimeMode::Real;
    l.board = sim::run_board(
        [&] {
          test::DhcpInterface card(log.logger(), kCardMac);
          l.bound = takeLease(card, l.offered);
          if (!l.bound) return;
          meanwhile();
          threadSleep(200);
          l.state = xnet_dhcp_state(card.record());
          l.kept = card.record()->ip_addr;
          card.adapter.restartDhcp(card.index);
          for (int i = 0; i < 100 && cardMessages(capture, 7).empty(); ++i) threadSleep(50);
        },
        options);
    return l;
  }

  CaptureLogger log;
  std::shared_ptr<sim::TapWire> tap;
  sim::slcr::Slcr slcr;
  std::shared_ptr<sim::MdioBus> mdio = std::make_shared<sim::MdioBus>();
  std::unique_ptr<sim::Gem> gem;
};

TEST_F(TapBoard, LinuxFindsTheServicePingsTheCardAndTalksTcp) {
  std::string ping;
  const std::string out = withRunningCard([&] {
    // 100000 bytes are more than twelve fills of the card's 8192-byte buffer, so the echo needs
    // many rounds.
    std::string got = run(std::string(PYTHON3 " " PEER_SCRIPT " discover-echo ") + kLinuxAddress + " 40 100000");
    const std::string address = field(got, "address");
    if (!address.empty()) ping = run("ping -c 3 -i 0.2 -W 2 " + address + " 2>&1");
    return got;
  });
  ASSERT_NE(std::string::npos, out.find("\"event\": \"found\"")) << out;
  EXPECT_EQ("quarn0042._tesral._tcp.local.", field(out, "name"));
  EXPECT_EQ("2020", field(out, "port"));
  EXPECT_EQ("169.254.", field(out, "address").substr(0, 8));
  // The TXT entries in their order.
  EXPECT_NE(std::string::npos, out.find("\"txt\": [\"v=1\", \"i=X0\", \"t=tcp\", \"b\", \"9=2.1\", \"fr=3\"]")) << out;
  EXPECT_NE(std::string::npos, out.find("\"event\": \"echo\", \"sent\": 100000, \"same\": true")) << out;
  EXPECT_NE(std::string::npos, ping.find("3 received")) << ping;
}

// A host name beyond mDNS's 63-byte label is cut, at the start of the character that would straddle
// the limit, with a line that says so, and Linux still finds the service under the cut name.
TEST_F(TapBoard, ALongHostNameIsCutAndTheServiceFound) {
  const std::string first = "drive-control-card-of-line-seven-hall-b-", second = "station-0042-east-wing\xc3\xbc-side";
  const std::string out = withRunningCard(
      [&] { return run(std::string(PYTHON3 " " PEER_SCRIPT " discover-echo ") + kLinuxAddress + " 40 1000"); },
      nullptr, {{0x2A53480C, first}, {0x2A53480D, second}});
  const std::string cut = (first + second).substr(0, 62);
  ASSERT_NE(std::string::npos, out.find("\"event\": \"found\"")) << out;
  EXPECT_EQ(cut + "._tesral._tcp.local.", field(out, "name"));
  EXPECT_TRUE(logged(("cut to 62 bytes: " + cut).c_str())) << lines();
}

TEST_F(TapBoard, AvahiResolvesTheServiceWithItsTxtRecord) {
  if (std::system("command -v avahi-daemon avahi-browse dbus-daemon > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus is not installed";
  const std::string out =
      withRunningCard([&] { return run(std::string("bash " AVAHI_BROWSE " ") + kTap + " _tesral._tcp 20"); });
  // avahi lists the TXT entries last to first.
  const std::string resolved = std::string("=;") + kTap + ";IPv4;quarn0042;_tesral._tcp;local;quarn0042.local;";
  // In avahi-browse's output = marks a resolved service and semicolons part the fields. The
  // address comes between the host name and the port and is not known beforehand, so the parts
  // around it are searched for separately.
  EXPECT_NE(std::string::npos, out.find(resolved)) << out;
  EXPECT_NE(std::string::npos, out.find(";2020;\"fr=3\" \"9=2.1\" \"b\" \"t=tcp\" \"i=X0\" \"v=1\"")) << out;
}

TEST_F(TapBoard, AnAddressHeldByLinuxMakesTheCardPickAnother) {
  // The card's first link-local choice follows from its MAC address (169.254.2.0 for this one).
  ASSERT_EQ(0, std::system((std::string("ip addr add 169.254.2.0/16 dev ") + kTap).c_str()));
  // Linux answers for the address it holds, so the card's probe for it finds a conflict.
  const std::string out = withRunningCard(
      [&] { return run(std::string(PYTHON3 " " PEER_SCRIPT " discover-echo ") + kLinuxAddress + " 40 1000"); });
  ASSERT_NE(std::string::npos, out.find("\"event\": \"found\"")) << out;
  const std::string address = field(out, "address");
  EXPECT_EQ("169.254.", address.substr(0, 8)) << out;
  EXPECT_NE("169.254.2.0", address) << "the card took the address Linux holds";
  EXPECT_NE(std::string::npos, out.find("\"event\": \"echo\", \"sent\": 1000, \"same\": true")) << out;
}

TEST_F(TapBoard, HostileTrafficLeavesTheCardServing) {
  const std::string out = withRunningCard([&] {
    return run(std::string(PYTHON3 " " PEER_SCRIPT " hostile-echo ") + kLinuxAddress + " 40 " + kTap +
               " 00:00:1b:00:00:01 2>&1");
  });
  ASSERT_NE(std::string::npos, out.find("\"event\": \"hostile\"")) << out;
  EXPECT_NE(std::string::npos, out.find("\"event\": \"echo\", \"sent\": 1000, \"same\": true")) << out;
  EXPECT_NE(std::string::npos, out.find("\"event\": \"echo\", \"sent\": 50000, \"same\": true"))
      << "the card stopped serving after the hostile frames:\n"
      << out;
}

TEST_F(TapBoard, DnsmasqsOfferIsValidatedAndTheLeaseTaken) {
  if (std::system("command -v dnsmasq > /dev/null 2>&1") != 0) GTEST_SKIP() << "dnsmasq is not installed";
  ASSERT_EQ(0, std::system((std::string("ip addr add 10.77.0.1/24 dev ") + kTap).c_str()));
  const std::string dir = test_support::scratch_dir("tapdhcp");
  const pid_t dnsmasq = startDnsmasq(dir, dir + "/log", "1h");
  ASSERT_GT(dnsmasq, 0);

  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  uint32_t bound = 0;
  bool offered = false;
  auto r = sim::run_board(
      [&] {
        test::DhcpInterface card(log.logger(), kCardMac);
        bound = takeLease(card, offered);
      },
      options);
  stop(dnsmasq);
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(offered) << "no offer reached the card:\n" << readAll(dir + "/log");
  for (const std::string& line : log.lines())
    if (bound == 0) ADD_FAILURE() << line;
  const auto* b = reinterpret_cast<const uint8_t*>(&bound);
  EXPECT_TRUE(b[0] == 10 && b[1] == 77 && b[2] == 0 && b[3] >= 50 && b[3] <= 60)
      << int(b[0]) << "." << int(b[1]) << "." << int(b[2]) << "." << int(b[3]);
  EXPECT_NE(std::string::npos, readAll(dir + "/leases").find(kCardMacText)) << readAll(dir + "/log");
}

// dnsmasq's T1 of 10 s: the card asks dnsmasq itself again then and keeps its address, dnsmasq's
// lease file moves the lease's end by as much; a restart releases the lease.
TEST_F(TapBoard, TheCardRenewsWithDnsmasqAtT1AndReleasesTheLeaseOnRestart) {
  if (std::system("command -v dnsmasq tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "dnsmasq or tshark is missing";
  ASSERT_EQ(0, std::system((std::string("ip addr add 10.77.0.1/24 dev ") + kTap).c_str()));
  const std::string dir = test_support::scratch_dir("taprenew");
  const std::string capture = dir + "/dhcp.txt", leases = dir + "/leases", dnsmasqLog = dir + "/dnsmasq.log";
  const pid_t tshark = startTshark(capture, kDhcpCapture);
  const pid_t dnsmasq = startDnsmasq(dir, dnsmasqLog, "2m", kShortTimes);
  ASSERT_GT(dnsmasq, 0);

  long firstEnd = 0, renewedEnd = 0;
  const Leased l = leaseThenRestart(capture, [&] {
    firstEnd = leaseExpiry(leases);
    for (int i = 0; i < 400 && count(readAll(dnsmasqLog), "DHCPACK(") < 2; ++i) threadSleep(50);
    threadSleep(200);
    renewedEnd = leaseExpiry(leases);
  });
  stop(dnsmasq);
  stop(tshark);
  EXPECT_TRUE(l.board.returned) << l.board.detail;
  ASSERT_NE(0u, l.bound) << readAll(dnsmasqLog);
  const std::string dnsmasqSaw = readAll(dnsmasqLog);
  EXPECT_EQ(2u, count(dnsmasqSaw, std::string("DHCPACK(") + kTap + ")")) << dnsmasqSaw;
  EXPECT_EQ(1u, count(dnsmasqSaw, std::string("DHCPRELEASE(") + kTap + ")")) << dnsmasqSaw;
  EXPECT_EQ(XNET_DHCP_BOUND, l.state) << lines() << readAll(capture);
  EXPECT_EQ(l.bound, l.kept);
  EXPECT_NEAR(kT1, double(renewedEnd - firstEnd), 1.0) << "the lease file's end of the lease";
  EXPECT_EQ(0, leaseExpiry(leases)) << "the lease outlived its release";

  const std::vector<Captured> requests = cardMessages(capture, 3), releases = cardMessages(capture, 7);
  ASSERT_EQ(2u, requests.size()) << readAll(capture);
  char address[16];
  std::snprintf(address, sizeof address, "10.77.0.%u", unsigned(l.bound >> 24));
  EXPECT_EQ("255.255.255.255", requests[0].dst);
  EXPECT_EQ("0.0.0.0", requests[0].client);
  EXPECT_EQ("10.77.0.1", requests[1].dst) << "the renewal goes to the server";
  EXPECT_EQ(address, requests[1].client);
  const double renewal = requests[1].at - requests[0].at;
  EXPECT_NEAR(kT1, renewal, 0.2);
  ASSERT_EQ(1u, releases.size()) << readAll(capture);
  EXPECT_EQ("10.77.0.1", releases[0].dst);
  EXPECT_EQ(address, releases[0].client);
  std::printf("renewal %.3f s after the first request (T1 %.0f s)\n", renewal, kT1);
}

// dnsmasq gone at T1 and a second one, with the first one's leases, on another address: the card's
// renewal finds nobody, at T2 it asks everyone and the second server's acknowledgement is taken.
TEST_F(TapBoard, WithItsServerGoneAtT1TheCardRebindsWithASecondServerAfterT2) {
  if (std::system("command -v dnsmasq tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "dnsmasq or tshark is missing";
  ASSERT_EQ(0, std::system((std::string("ip addr add 10.77.0.1/24 dev ") + kTap).c_str()));
  const std::string dir = test_support::scratch_dir("taprebind");
  const std::string capture = dir + "/dhcp.txt", secondLog = dir + "/second.log";
  const pid_t tshark = startTshark(capture, kDhcpCapture);
  pid_t first = startDnsmasq(dir, dir + "/first.log", "2m", kShortTimes), second = -1;
  ASSERT_GT(first, 0);

  const Leased l = leaseThenRestart(capture, [&] {
    const auto at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - at < std::chrono::duration<double>(kT1 - 2)) threadSleep(50);
    stop(first);
    first = -1;
    EXPECT_EQ(0, std::system((std::string("ip addr del 10.77.0.1/24 dev ") + kTap + " && ip addr add 10.77.0.2/24 dev " +
                              kTap)
                                 .c_str()));
    second = startDnsmasq(dir, secondLog, "2m", kShortTimes);
    for (int i = 0; i < 400 && count(readAll(secondLog), "DHCPACK(") < 1; ++i) threadSleep(50);
  });
  for (pid_t p : {first, second, tshark})
    if (p > 0) stop(p);
  EXPECT_TRUE(l.board.returned) << l.board.detail;
  ASSERT_NE(0u, l.bound) << readAll(dir + "/first.log");
  const std::string secondSaw = readAll(secondLog);
  EXPECT_EQ(1u, count(secondSaw, std::string("DHCPACK(") + kTap + ")")) << secondSaw;
  EXPECT_EQ(1u, count(secondSaw, std::string("DHCPRELEASE(") + kTap + ")")) << secondSaw;
  EXPECT_EQ(XNET_DHCP_BOUND, l.state) << lines() << readAll(capture);
  EXPECT_EQ(l.bound, l.kept);

  char address[16];
  std::snprintf(address, sizeof address, "10.77.0.%u", unsigned(l.bound >> 24));
  const std::vector<Captured> requests = cardMessages(capture, 3), releases = cardMessages(capture, 7);
  ASSERT_FALSE(requests.empty()) << readAll(capture);
  const Captured* rebinding = nullptr;
  for (const Captured& c : requests)
    if (c.dst == "255.255.255.255" && c.client == address && !rebinding) rebinding = &c;
  ASSERT_NE(nullptr, rebinding) << readAll(capture);
  const double after = rebinding->at - requests[0].at;
  EXPECT_NEAR(kT2, after, 0.2);
  ASSERT_EQ(1u, releases.size()) << readAll(capture);
  EXPECT_EQ("10.77.0.2", releases[0].dst) << "the release goes to the server that gave the lease last";
  std::printf("rebinding %.3f s after the first request (T2 %.0f s)\n", after, kT2);
}

// Nobody answers: tshark sees the card's discovers 4, 8 and 16 s apart, each within a second.
TEST_F(TapBoard, TheDiscoversOfACardNobodyAnswersDoubleTheirIntervalFromFourSeconds) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string dir = test_support::scratch_dir("tapdiscover");
  const std::string capture = dir + "/dhcp.txt";
  const pid_t tshark = startTshark(capture, kDhcpCapture);
  // tshark's filter is in place some time after it says the capture started: Linux sends until
  // tshark has a frame, and the card starts after that.
  for (int i = 0; i < 50 && readAll(capture).empty(); ++i)
    run(std::string(PYTHON3 " -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'") +
        kTap + "'); s.sendto(b'primer', ('255.255.255.255', 67))\"; sleep 0.2");
  ASSERT_FALSE(readAll(capture).empty()) << readAll(capture + ".err");

  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  auto r = sim::run_board(
      [&] {
        test::DhcpInterface card(log.logger(), kCardMac);
        for (int i = 0; i < 800 && cardMessages(capture, 1).size() < 4; ++i) threadSleep(50);
      },
      options);
  stop(tshark);
  EXPECT_TRUE(r.returned) << r.detail;
  const std::vector<Captured> discovers = cardMessages(capture, 1);
  ASSERT_EQ(4u, discovers.size()) << readAll(capture);
  const double base[] = {4, 8, 16};
  std::string measured;
  for (size_t i = 0; i + 1 < discovers.size(); ++i) {
    const double interval = discovers[i + 1].at - discovers[i].at;
    EXPECT_NEAR(base[i], interval, 1.1) << "discover " << i + 1;
    EXPECT_EQ("255.255.255.255", discovers[i + 1].dst);
    measured += " " + std::to_string(interval);
  }
  std::printf("discover intervals:%s s\n", measured.c_str());
}

TEST_F(TapBoard, AnnouncementSeenByTsharkAndLinuxsAcknowledgementRecognised) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string dir = test_support::scratch_dir("tapboot");
  const std::string captured = dir + "/boot.txt";
  const pid_t tshark = startTshark(captured,
                                   "-f 'udp port 30201 and ether src 00:00:1b:00:00:01' -c 1 -a duration:40 -T fields"
                                   " -e eth.dst -e eth.src -e ip.version -e ip.hdr_len -e ip.len -e ip.id -e ip.ttl"
                                   " -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e udp.length -e data.data");
  ASSERT_GT(tshark, 0);

  std::atomic<bool> announced{false}, acknowledged{false}, gaveUp{false};
  std::thread linuxSide([&] {
    while (!announced && !gaveUp) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run(std::string(PYTHON3 " " PEER_SCRIPT " bootack ") + kLinuxAddress + " 1");
  });
  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  int wrongTaken = 0;
  auto r = sim::run_board(
      [&] {
        xnet_reset();
        TcpIpStack stack("X0", log.logger());
        EXPECT_TRUE(stack.initializeEthLink(kCardMac));
        // tshark's filter is in place some time after it says the capture started: the card announces
        // (the same frame each time) until tshark has it.
        for (int i = 0; i < 75 && readAll(captured).empty(); ++i) {
          EXPECT_EQ(1, stack.requestMagicPacket());
          threadSleep(200);
        }
        announced = true;
        // The variants come first; the acknowledgement a second later.
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
          if (stack.lookForMagicPkt()) {
            acknowledged = true;
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(700)) ++wrongTaken;
            break;
          }
          threadSleep(10);
        }
        stack.stopTcpIp();
      },
      options);
  gaveUp = true;
  linuxSide.join();
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(acknowledged) << "Linux's BOOTACK! was not recognised";
  EXPECT_EQ(0, wrongTaken) << "a variant was taken for the acknowledgement";
  int status;
  ::waitpid(tshark, &status, 0);
  const std::string line = readAll(captured);
  EXPECT_EQ(
      "01:00:5e:01:01:19\t00:00:1b:00:00:01\t4\t20\t33\t0xd7a8\t64\t169.254.0.1\t239.1.1.25\t30201\t30201\t13\t"
      "424f4f5421\n",
      line)
      << readAll(captured + ".err");
}

// The card's TLS server side (the role a boot server's peer would take) against openssl s_client: the
// handshake with the card's temporary "null" certificate, then a frame each way.
TEST_F(TapBoard, OpensslsClientMeetsTheCardsTlsServer) {
  std::atomic<bool> listening{false};
  std::string received;
  const std::string out = withRunningCard(
      [&] {
        for (int i = 0; i < 100 && !listening; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The card's address from its mDNS service.
        const std::string address =
            field(run(std::string(PYTHON3 " " PEER_SCRIPT " discover-echo ") + kLinuxAddress + " 40 10"), "address");
        // The four octal bytes are the frame's length, 5, in big-endian order, which is not part
        // of what receive_b returns. The sleep keeps the client's input open while the card
        // answers.
        return run("(printf '\\000\\000\\000\\005hello'; sleep 3) | timeout 20 openssl s_client -connect " + address +
                   ":30003 -brief 2>&1");
      },
      [&] {
        try {
          kesh_test::feed_host_noise();  // the crypto chip's noise, which this board has not
          kesh::storage ks("null", true);
          kesh::tls_comm t(ks, nullptr);
          t.listen(30003);
          listening = true;
          t.accept(true);
          const auto frame = t.receive_b();
          received.assign(frame.begin(), frame.end());
          const std::string answer = "hello, openssl";
          t.send(kesh_gsl::span<unsigned char const>(reinterpret_cast<const unsigned char*>(answer.data()),
                                                     answer.size()));
          t.disconnect();
        } catch (const std::exception& e) {
          // An exception must not leave the thread's entry; its text goes where the check for
          // hello will print it.
          received = std::string("card: ") + e.what();
        }
      });
  EXPECT_EQ("hello", received);
  EXPECT_NE(std::string::npos, out.find("Ciphersuite: ECDHE-ECDSA-")) << out;
  EXPECT_NE(std::string::npos, out.find("CN = null")) << out;
  EXPECT_NE(std::string::npos, out.find("hello, openssl")) << out;
}

}  // namespace
