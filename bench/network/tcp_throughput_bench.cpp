// TCP throughput into the card: a Linux client sends to a sink on the card (its stack on a TAP
// device, board time on the wall clock), against the same transfer between two Linux network
// namespaces over a veth pair. Each side sends at least MiB and for at least a second; the card's
// figure is also a share of the Gigabit line rate, with the host CPU time its transfer took.
// Needs root; runs in network namespaces of its own, named after the process.
//   tcp_throughput_bench [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "common/syslog/Loggers.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"
#include "sim/bus.h"
#include "sim/harness.h"
#include "sim/models/gem/gem.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/phy/phy.h"
#include "sim/models/slcr/slcr.h"
#include "sim/models/wire/wire.h"
#include "xnet/xnet.h"

namespace {

constexpr char kTap[] = "qbench0";
constexpr cal::eth::eth_addr kCardMac = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};
// The client connects to this fixed address and has no way to learn another, so if the card
// settled elsewhere the connects would fail and the transfer would count as failed.
constexpr char kCardAddress[] = "169.254.2.0";  // the first link-local choice for this MAC

// User plus system time of the whole process, all threads together. For the card's run that covers
// the simulated board as well as the client; child processes such as the Python sink are not in
// it.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A default Transfer already means failure: sendFor sets seconds only after a complete exchange,
// so an early return may carry a non-zero bytes with seconds still -1.
struct Transfer {
  size_t bytes = 0;
  double seconds = -1;  // -1: failed
  double cpu = 0;       // this process's CPU seconds meanwhile
};

// Sends at least minBytes, and for at least a second, to address:port from this process.
Transfer sendFor(const char* address, uint16_t port, size_t minBytes) {
  Transfer t;
  // The retries cover a sink that is not listening yet, with 100 ms between attempts, so refused
  // connects are repeated for about 20 s before giving up.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::vector<char> chunk(64 * 1024, 'q');
    // Both clocks start after the connect, so time spent retrying is not measured.
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    // Both conditions must be met: 16 MiB at 100 MiB/s would take 0.16 s, so sending goes on to
    // about 100 MiB. The total can overshoot minBytes, which is why the rate uses t.bytes.
    while (t.bytes < minBytes || elapsed() < 1.0) {
      const ssize_t n = ::send(s, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        ::close(s);
        return t;
      }
      t.bytes += size_t(n);
    }
    ::shutdown(s, SHUT_WR);
    char c;
    // The shutdown ends the sink's receive loop, and the sink then closes, which ends this loop.
    // The elapsed time therefore includes the receiver draining the data, not just the copy into
    // the local socket buffer.
    while (::recv(s, &c, 1, 0) > 0) {
    }
    ::close(s);
    t.seconds = elapsed();
    t.cpu = cpuSeconds() - cpu0;
    return t;
  }
  return t;
}

// A sink on the card: takes one connection and reads until it ends.
struct Sink {
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  static void entry(void* self) {
    auto* k = static_cast<Sink*>(self);
    const int s = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    xnet_sockaddr_in any{};
    any.sin_family = XNET_AF_INET;
    any.sin_port = xnet_htons(2020);
    xnet_bind(s, &any, sizeof any);
    xnet_listen(s, 1);
    const int c = xnet_accept(s, nullptr, nullptr);
    // Static, because the buffer alone is as large as the 32 KiB stack this thread is created
    // with.
    static char buf[32 * 1024];
    long n;
    while (c >= 0 && (n = xnet_recv(c, buf, sizeof buf, 0)) > 0) k->received += size_t(n);
    if (c >= 0) xnet_close(c);
    xnet_close(s);
    k->done = true;
    threadSleep(0xFFFFFFFFu);
  }
};

Transfer intoTheCard(size_t bytes) {
  auto tap = std::make_shared<sim::TapWire>(kTap);
  // The /16 puts the host's end in the same link-local subnet as kCardAddress, so the client
  // reaches the card directly over the TAP.
  if (std::system((std::string("ip link set dev ") + kTap + " up && ip addr add 169.254.200.1/16 dev " + kTap).c_str()))
    return {};
  sim::slcr::Slcr slcr;
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  sim::gpio::gpio().attach();
  auto mdio = std::make_shared<sim::MdioBus>();
  mdio->attach(1, std::make_shared<sim::Phy>(sim::Phy::Kind::TI));
  auto gem = std::make_unique<sim::Gem>(mdio, tap);
  sim::Bus::instance().attach(sim::Gem::kBase0, sim::Gem::kSize, *gem);
  std::atomic<bool> ready{false}, finished{false};
  Transfer sent;
  // The client is a host thread outside the board. It waits for ready, and it writes sent before
  // setting finished, so the board code may read sent once it has seen finished.
  std::thread client([&] {
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = sendFor(kCardAddress, 2020, bytes);
    finished = true;
  });
  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  sim::run_board(
      [&] {
        xnet_reset();
        fieldbus::tl::tcpip::facade::TcpIpStack stack("X0", std::make_shared<cc::syslog::NullLogger>());
        stack.initializeEthLink(kCardMac);
        struct Poll {
          fieldbus::tl::tcpip::facade::TcpIpStack* stack;
          std::atomic<bool>* stop;
          static void entry(void* self) {
            auto* p = static_cast<Poll*>(self);
            while (!*p->stop) {
              p->stack->poll(16);
              threadSleep(1);
            }
            threadSleep(0xFFFFFFFFu);
          }
        };
        std::atomic<bool> stop{false};
        Poll poll{&stack, &stop};
        ThreadHandle h;
        threadCreateExt(&h, Poll::entry, &poll, "Networking Thread", 3, 16384);
        stack.startTcpIp("ControlCardQuarn", {}, false, {}, "");
        Sink sink;
        threadCreateExt(&h, Sink::entry, &sink, "sink", 6, 32 * 1024);
        threadSleep(8000);  // AutoIP's probes and announcements
        ready = true;
        while (!finished) threadSleep(50);
        // The poll loop has to leave the stack alone before stopTcpIp; the sleep of 20, against
        // the loop's 1, gives it time to see stop and park itself.
        stop = true;
        threadSleep(20);
        // A byte count that differs turns the result into a failure, which main reports instead of
        // a rate.
        if (sink.received != sent.bytes) {
          std::printf("the card received %zu of %zu bytes\n", sink.received.load(), sent.bytes);
          sent.seconds = -1;
        }
        stack.stopTcpIp();
      },
      options);
  client.join();
  // The models are locals of this function, so they come off the bus before they are destroyed.
  sim::Bus::instance().detach(*gem);
  sim::gpio::gpio().detach();
  sim::Bus::instance().detach(slcr);
  return sent;
}

Transfer linuxToLinux(size_t bytes) {
  // Named network namespaces are visible outside the one main enters, so the process id keeps
  // concurrent runs apart.
  const std::string ns = "qbench-peer-" + std::to_string(::getpid());
  const std::string setup =
      "ip netns add " + ns + " && ip link add qveth0 type veth peer name qveth1 && ip link set qveth1 netns " + ns +
      " && ip addr add 10.88.0.1/24 dev qveth0 && ip link set qveth0 up && ip netns exec " + ns +
      " ip addr add 10.88.0.2/24 dev qveth1 && ip netns exec " + ns + " ip link set qveth1 up && ip netns exec " + ns +
      " ip link set lo up";
  if (std::system(setup.c_str()) != 0) return {};
  // The line breaks inside the script are needed, since Python allows no while after a semicolon.
  // The trailing & lets system return at once, and sendFor's retries bridge the interpreter's
  // start.
  const std::string sink =
      "ip netns exec " + ns + " /usr/bin/python3 -c \"import socket;s=socket.socket();"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('10.88.0.2',2020));s.listen(1);"
      "c,_=s.accept()\n"
      "while c.recv(1<<16): pass\n"
      "c.close()\" &";
  std::system(sink.c_str());
  const Transfer t = sendFor("10.88.0.2", 2020, bytes);
  std::system(("ip netns del " + ns + " 2>/dev/null; ip link del qveth0 2>/dev/null").c_str());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 16;
  // Unshare moves only the calling thread, so it must come before other threads and the ip
  // commands are started; these then inherit the new namespace.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "tcp_throughput_bench: needs root (a network namespace and a TAP device)\n");
    return 1;
  }
  std::system("ip link set lo up");
  const size_t bytes = mib << 20;
  const Transfer card = intoTheCard(bytes);
  const Transfer linux = linuxToLinux(bytes);
  // This also keeps zero and -1 out of the divisions below.
  if (card.seconds <= 0 || linux.seconds <= 0) {
    std::fprintf(stderr, "tcp_throughput_bench: a transfer failed (card %.3f s, Linux %.3f s)\n", card.seconds,
                 linux.seconds);
    return 1;
  }
  const double cardRate = double(card.bytes) / card.seconds, linuxRate = double(linux.bytes) / linux.seconds;
  // Rates print in MiB/s, but the line share uses decimal bits: 12,500,000 bytes/s prints as 11.92
  // MiB/s and 10.0%.
  std::printf(
      "into the card %.1f MiB in %.2f s (%.2f MiB/s, %.1f%% of the Gigabit line rate, host CPU %.2f s), "
      "Linux to Linux over veth %.1f MiB in %.2f s (%.1f MiB/s), ratio %.4f\n",
      double(card.bytes) / (1 << 20), card.seconds, cardRate / (1 << 20), 100 * cardRate * 8 / 1e9, card.cpu,
      double(linux.bytes) / (1 << 20), linux.seconds, linuxRate / (1 << 20), cardRate / linuxRate);
  return 0;
}
