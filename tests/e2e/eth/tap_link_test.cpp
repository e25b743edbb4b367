// The link on a Linux TAP device: frames the card sends are captured by tshark, frames Linux sends
// on the interface reach the link. Needs /dev/net/tun (root) and tshark; skipped without them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "cal/eth/EthLink.h"
#include "cal/kernel/CalKernel.h"
#include "sim/bus.h"
#include "sim/models/gem/gem.h"
#include "sim/harness.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/slcr/slcr.h"
#include "support/scratch_dir.h"

namespace {

// Passes Ethernet frames between a simulated card's link and Linux over a TAP device, in both
// directions. The card's code runs inside run_board in real time, because it waits for the kernel
// and for tshark, a child process that writes matching frames to a text file. The card repeats its
// frame until that file shows it. Then a raw packet socket sends a frame the other way, and the
// link is polled until it arrives. The bus outlives the test, so the models are detached at the
// end.
constexpr char kIfName[] = "qeth0";
constexpr uint16_t kEtherType = 0x88B5;  // local experimental
constexpr uint8_t kCardMac[6] = {0x02, 0x0a, 0x35, 0x00, 0x01, 0x02};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends one frame on the interface from the Linux side.
bool sendFromLinux(const uint8_t* frame, size_t length) {
  // SOCK_RAW takes the frame with its Ethernet header already built, so the caller fills in both
  // addresses and the EtherType; the protocol number goes in network byte order.
  const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(kEtherType));
  if (fd < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(kIfName));
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, kCardMac, 6);
  const bool ok = ::sendto(fd, frame, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  static_cast<ssize_t>(length);
  ::close(fd);
  return ok;
}

TEST(TapLink, FramesCrossTheTapDeviceBothWays) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::shared_ptr<sim::TapWire> tap;
  try {
    tap = std::make_shared<sim::TapWire>(kIfName);
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no TAP device (" << e.what() << "): needs /dev/net/tun and root";
  }
  ASSERT_EQ(0, std::system((std::string("ip link set dev ") + kIfName + " up").c_str()));

  const std::string dir = test_support::scratch_dir("taplink");
  const std::string captured = dir + "/tshark.txt";
  // exec turns the shell into tshark, so the spawned pid is tshark's own and the later SIGTERM
  // reaches it. -l flushes after each packet, without which the file could not be polled, and -c 2
  // ends the capture after two matching frames from either side.
  const std::string command = std::string("exec tshark -l -i ") + kIfName +
                              " -f 'ether proto 0x88b5' -c 2 -a duration:40 -T fields -e eth.src -e eth.dst" +
                              " -e data.len > " + captured + " 2> " + dir + "/tshark.err";
  // Our own child, so that it is waited for and leaves no zombie behind.
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t tshark = -1;
  ASSERT_EQ(0, ::posix_spawnp(&tshark, "sh", nullptr, nullptr, const_cast<char**>(argv), environ));
  // tshark says so on its error output once it captures; its filter is in place some time later, so
  // the card sends until tshark has its frame.
  for (int i = 0; i < 100 && readAll(dir + "/tshark.err").find("Capture started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const char cardFrameLine[] = "02:0a:35:00:01:02\tff:ff:ff:ff:ff:ff";

  sim::slcr::Slcr slcr;
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  sim::gpio::gpio().attach();
  auto mdio = std::make_shared<sim::MdioBus>();
  auto gem = std::make_unique<sim::Gem>(mdio, tap);
  sim::Bus::instance().attach(sim::Gem::kBase0, sim::Gem::kSize, *gem);

  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  uint8_t fromLinux[64] = {};
  std::memcpy(fromLinux, kCardMac, 6);
  fromLinux[12] = kEtherType >> 8;
  fromLinux[13] = kEtherType & 0xFF;
  for (int i = 14; i < 64; ++i) fromLinux[i] = static_cast<uint8_t>(i);

  auto r = sim::run_board(
      [&] {
        unsigned next = 0;
        auto link = cal::EthLinkFactory::getEthLink("X0");
        link->configureMemoryCallbacks(
            [&](void*& h, uint8_t*& d) {
              // The receive buffers are 200 slots of 1536 bytes used in a ring: call 0 gets
              // 0x06700000, call 1 gets 0x06700600, call 200 gets slot 0 again. The last slot ends
              // at 0x0674B000, below the transmit frame at 0x06800000. The handle is the slot
              // number plus one, so it is not null for slot 0.
              const unsigned i = next++ % 200;
              h = reinterpret_cast<void*>(uintptr_t{i} + 1);
              d = reinterpret_cast<uint8_t*>(uintptr_t{0x06700000} + i * 1536u);
              return 1u;
            },
            [](void*) {});
        link->setParameter(cal::eth::keys::linkSpeed, 1000);
        int high, low;
        cal::eth::macToParameters({kCardMac[0], kCardMac[1], kCardMac[2], kCardMac[3], kCardMac[4], kCardMac[5]},
                                  high, low);
        link->setParameter(cal::eth::keys::macHigh, high);
        link->setParameter(cal::eth::keys::macLow, low);
        ASSERT_TRUE(link->open());

        auto* frame = reinterpret_cast<uint8_t*>(uintptr_t{0x06800000});
        std::memset(frame, 0xff, 6);
        std::memcpy(frame + 6, kCardMac, 6);
        frame[12] = kEtherType >> 8;
        frame[13] = kEtherType & 0xFF;
        for (int i = 14; i < 100; ++i) frame[i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 75 && readAll(captured).find(cardFrameLine) == std::string::npos; ++i) {
          uint32_t queued;
          ASSERT_TRUE(link->transmit(frame, frame, 100, &queued, 5, 0, 255, 0));
          threadSleep(200);
        }

        ASSERT_TRUE(sendFromLinux(fromLinux, sizeof fromLinux));
        int got = 0;
        void* h;
        uint8_t* d = nullptr;
        cal::eth::PortNumber port;
        uint32_t length;
        for (int i = 0; i < 5000; ++i) {
          got = link->receive(h, d, port, length);
          // Linux's own traffic on a fresh interface (neighbour discovery) may come first.
          if (got >= 14 && d[12] == (kEtherType >> 8) && d[13] == (kEtherType & 0xFF)) break;
          // Forgets a frame of another EtherType; otherwise one that came last could leave its
          // length in got and pass for the test's frame.
          got = 0;
          threadSleep(1);
        }
        // Fatal, because d may still be null when nothing came. The return leaves just the lambda,
        // so the clean-up after run_board still happens.
        ASSERT_EQ(64, got) << "the frame from Linux reached the link";
        EXPECT_EQ(0, std::memcmp(d + 14, fromLinux + 14, 50));
        link->close();
      },
      options);
  EXPECT_TRUE(r.returned) << r.detail;

  sim::Bus::instance().detach(*gem);
  sim::gpio::gpio().detach();
  sim::Bus::instance().detach(slcr);
  // Waits up to ten seconds for a second line end. With no line end yet, find gives npos, npos + 1
  // wraps to 0, and the search simply fails again from the start.
  for (int i = 0; i < 100 && readAll(captured).find('\n', readAll(captured).find('\n') + 1) == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(tshark, SIGTERM);
  // A tshark that ended by itself stays a zombie until this wait, so its pid still belongs to it
  // when the signal is sent.
  int status;
  ::waitpid(tshark, &status, 0);
  const std::string lines = readAll(captured);
  EXPECT_NE(std::string::npos, lines.find(cardFrameLine))
      << "tshark saw the card's frame:\n"
      << lines << "\ntshark said:\n"
      << readAll(dir + "/tshark.err");
}

}  // namespace
