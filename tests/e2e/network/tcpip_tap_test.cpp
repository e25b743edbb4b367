// The card's TCP/IP stack against Linux's own stack and tools, on a TAP device in a network
// namespace of this test program's own: python zeroconf finds the card's service and talks TCP to
// it, ping reaches it, tshark sees its boot announcement, and Linux's answer is recognised. Needs
// root and /dev/net/tun; skipped with the reason otherwise.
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

// A TCP echo service of the card on port 2020, one client at a time.
struct EchoService {
  std::atomic<int> listener{-1};
  SemaphoreHandle done = nullptr;
  static void entry(void* self) {
    auto* e = static_cast<EchoService*>(self);
    const int s = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    xnet_sockaddr_in any{};
    any.sin_family = XNET_AF_INET;
    any.sin_port = xnet_htons(2020);
    if (s >= 0 && xnet_bind(s, &any, sizeof any) == 0 && xnet_listen(s, 1) == 0) e->listener = s;
    while (e->listener >= 0) {
      const int c = xnet_accept(s, nullptr, nullptr);
      if (c < 0) break;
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
    threadSleep(0xFFFFFFFFu);
  }
  void start() {
    semaphoreCreate(&done, 0, "echo done");
    ThreadHandle h;
    threadCreateExt(&h, entry, this, "echo", 6, 32 * 1024);
  }
  void stop() {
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

  CaptureLogger log;
  std::shared_ptr<sim::TapWire> tap;
  sim::slcr::Slcr slcr;
  std::shared_ptr<sim::MdioBus> mdio = std::make_shared<sim::MdioBus>();
  std::unique_ptr<sim::Gem> gem;
};

TEST_F(TapBoard, LinuxFindsTheServicePingsTheCardAndTalksTcp) {
  std::string ping;
  const std::string out = withRunningCard([&] {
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
  bool logged = false;
  for (const std::string& line : log.lines()) logged = logged || line.find("cut to 62 bytes: " + cut) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(TapBoard, AvahiResolvesTheServiceWithItsTxtRecord) {
  if (std::system("command -v avahi-daemon avahi-browse dbus-daemon > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus is not installed";
  const std::string out =
      withRunningCard([&] { return run(std::string("bash " AVAHI_BROWSE " ") + kTap + " _tesral._tcp 20"); });
  // avahi lists the TXT entries last to first.
  const std::string resolved = std::string("=;") + kTap + ";IPv4;quarn0042;_tesral._tcp;local;quarn0042.local;";
  EXPECT_NE(std::string::npos, out.find(resolved)) << out;
  EXPECT_NE(std::string::npos, out.find(";2020;\"fr=3\" \"9=2.1\" \"b\" \"t=tcp\" \"i=X0\" \"v=1\"")) << out;
}

TEST_F(TapBoard, AnAddressHeldByLinuxMakesTheCardPickAnother) {
  // The card's first link-local choice follows from its MAC address (169.254.2.0 for this one).
  ASSERT_EQ(0, std::system((std::string("ip addr add 169.254.2.0/16 dev ") + kTap).c_str()));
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
  const std::string leases = dir + "/leases";
  const std::string command = std::string("exec dnsmasq --no-daemon --port=0 --bind-interfaces --interface=") + kTap +
                              " --except-interface=lo --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h" +
                              " --dhcp-leasefile=" + leases + " --pid-file=" + dir + "/pid > " + dir + "/log 2>&1";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t dnsmasq = -1;
  ASSERT_EQ(0, ::posix_spawnp(&dnsmasq, "sh", nullptr, nullptr, const_cast<char**>(argv), environ));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  uint32_t bound = 0;
  bool offered = false;
  auto r = sim::run_board(
      [&] {
        test::DhcpInterface card(log.logger(), kCardMac);
        auto& adapter = card.adapter;
        const int index = card.index;
        auto logged = [&](const char* text) {
          for (const std::string& line : log.lines())
            if (line.find(text) != std::string::npos) return true;
          return false;
        };
        for (int i = 0; i < 300 && !offered; ++i) {
          threadSleep(50);
          offered = logged("X0: undefined NetworkInterface event 14");
        }
        if (offered) adapter.dhcpOfferVerdict(index, 1);
        for (int i = 0; i < 300 && !logged("X0: Network interface is up"); ++i) threadSleep(50);
        bound = adapter.record(index)->ip_addr;
      },
      options);
  ::kill(dnsmasq, SIGTERM);
  ::waitpid(dnsmasq, nullptr, 0);
  EXPECT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(offered) << "no offer reached the card:\n" << readAll(dir + "/log");
  for (const std::string& line : log.lines())
    if (bound == 0) ADD_FAILURE() << line;
  const auto* b = reinterpret_cast<const uint8_t*>(&bound);
  EXPECT_TRUE(b[0] == 10 && b[1] == 77 && b[2] == 0 && b[3] >= 50 && b[3] <= 60)
      << int(b[0]) << "." << int(b[1]) << "." << int(b[2]) << "." << int(b[3]);
  EXPECT_NE(std::string::npos, readAll(leases).find("00:00:1b:00:00:01")) << readAll(dir + "/log");
}

TEST_F(TapBoard, AnnouncementSeenByTsharkAndLinuxsAcknowledgementRecognised) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string dir = test_support::scratch_dir("tapboot");
  const std::string captured = dir + "/boot.txt";
  const std::string command = std::string("exec tshark -l -i ") + kTap +
                              " -f 'udp port 30201 and ether src 00:00:1b:00:00:01' -c 1 -a duration:40 -T fields"
                              " -e eth.dst -e eth.src -e ip.version -e ip.hdr_len -e ip.len -e ip.id -e ip.ttl"
                              " -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e udp.length -e data.data > " +
                              captured + " 2> " + dir + "/tshark.err";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t tshark = -1;
  ASSERT_EQ(0, ::posix_spawnp(&tshark, "sh", nullptr, nullptr, const_cast<char**>(argv), environ));
  for (int i = 0; i < 100 && readAll(dir + "/tshark.err").find("Capture started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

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
      << readAll(dir + "/tshark.err");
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
          received = std::string("card: ") + e.what();
        }
      });
  EXPECT_EQ("hello", received);
  EXPECT_NE(std::string::npos, out.find("Ciphersuite: ECDHE-ECDSA-")) << out;
  EXPECT_NE(std::string::npos, out.find("CN = null")) << out;
  EXPECT_NE(std::string::npos, out.find("hello, openssl")) << out;
}

}  // namespace
