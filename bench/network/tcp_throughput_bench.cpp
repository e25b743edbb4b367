// TCP throughput into the card: a Linux client sends 16 MiB to a sink on the card (its stack on a
// TAP device, board time on the wall clock), against the same transfer between two Linux network
// namespaces over a veth pair. Needs root; runs in network namespaces of its own.
//   tcp_throughput_bench [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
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
// kCardAddress follows from this MAC and the client connects to that literal, so change both
// together.
constexpr cal::eth::eth_addr kCardMac = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};
constexpr char kCardAddress[] = "169.254.2.0";  // the first link-local choice for this MAC

// Sends bytes to address:port from this process; seconds taken, or -1.
double sendAll(const char* address, uint16_t port, size_t bytes) {
  // The peer may not be listening yet, so a refused connection is tried again up to 200 times,
  // with 100 ms between tries (20 s of sleep in all). Each try takes a new socket, since one whose
  // connect failed cannot portably be reused.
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
    // The clock starts after the connection stands, which keeps the retries out of the result.
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < bytes;) {
      // send may take less than it is offered, so the loop advances by what it returned; the
      // minimum clips the last chunk to the bytes still owed.
      const ssize_t n = ::send(s, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
      // A transfer that breaks midway is not retried, as its time would mean nothing.
      if (n <= 0) {
        ::close(s);
        return -1;
      }
      sent += size_t(n);
    }
    ::shutdown(s, SHUT_WR);
    // After the shutdown the peer reads to the end of the data and closes, which makes recv return
    // 0. Waiting for that includes the receiver's work in the time; without it the clock would
    // stop once the last bytes sat in the local send buffer.
    char c;
    while (::recv(s, &c, 1, 0) > 0) {
    }
    ::close(s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return -1;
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
    // Static, to keep these 32 KiB off the task's stack.
    static char buf[32 * 1024];
    long n;
    while (c >= 0 && (n = xnet_recv(c, buf, sizeof buf, 0)) > 0) k->received += size_t(n);
    if (c >= 0) xnet_close(c);
    xnet_close(s);
    k->done = true;
    // Parks the task here so that it does not return from its entry function.
    threadSleep(0xFFFFFFFFu);
  }
};

double intoTheCard(size_t bytes) {
  auto tap = std::make_shared<sim::TapWire>(kTap);
  if (std::system((std::string("ip link set dev ") + kTap + " up && ip addr add 169.254.200.1/16 dev " + kTap).c_str()))
    return -1;
  sim::slcr::Slcr slcr;
  sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
  sim::gpio::gpio().attach();
  auto mdio = std::make_shared<sim::MdioBus>();
  mdio->attach(1, std::make_shared<sim::Phy>(sim::Phy::Kind::TI));
  auto gem = std::make_unique<sim::Gem>(mdio, tap);
  sim::Bus::instance().attach(sim::Gem::kBase0, sim::Gem::kSize, *gem);
  std::atomic<bool> ready{false}, finished{false};
  double seconds = -1;
  std::thread client([&] {
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Written before finished is set and read only after the join, so a plain double is enough.
    seconds = sendAll(kCardAddress, 2020, bytes);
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
        // Polling starts before startTcpIp, so frames are already being moved while the stack
        // comes up.
        threadCreateExt(&h, Poll::entry, &poll, "Networking Thread", 3, 16384);
        stack.startTcpIp("ControlCardQuarn", {}, false, {}, "");
        Sink sink;
        threadCreateExt(&h, Sink::entry, &sink, "sink", 6, 32 * 1024);
        threadSleep(8000);  // AutoIP's probes and announcements
        ready = true;
        while (!finished) threadSleep(50);
        // The poll task uses stack and stop, both locals of this lambda. It is told to leave its
        // loop and given time to do so before the stack is stopped and they go out of scope.
        stop = true;
        threadSleep(20);
        std::printf("card received %zu bytes\n", sink.received.load());
        stack.stopTcpIp();
      },
      options);
  client.join();
  // The bus refers to the models, so they are detached while they still exist.
  sim::Bus::instance().detach(*gem);
  sim::gpio::gpio().detach();
  sim::Bus::instance().detach(slcr);
  return seconds;
}

// One end of the veth pair moves into a namespace of its own. With both addresses in one namespace
// the kernel would deliver the traffic over loopback and the pair would carry nothing.
double linuxToLinux(size_t bytes) {
  const char* setup =
      "ip netns add qbench-peer && ip link add qveth0 type veth peer name qveth1 && "
      "ip link set qveth1 netns qbench-peer && ip addr add 10.88.0.1/24 dev qveth0 && ip link set qveth0 up && "
      "ip netns exec qbench-peer ip addr add 10.88.0.2/24 dev qveth1 && "
      "ip netns exec qbench-peer ip link set qveth1 up && ip netns exec qbench-peer ip link set lo up";
  if (std::system(setup) != 0) return -1;
  const std::string sink =
      "ip netns exec qbench-peer /usr/bin/python3 -c \"import socket;s=socket.socket();"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('10.88.0.2',2020));s.listen(1);"
      "c,_=s.accept()\n"
      "while c.recv(1<<16): pass\n"
      "c.close()\" &";
  // The trailing & makes this return at once, perhaps before the sink listens; the retries in
  // sendAll bridge the gap.
  std::system(sink.c_str());
  const double seconds = sendAll("10.88.0.2", 2020, bytes);
  // Removing one end of a veth pair removes the other too, so the second command may find nothing
  // left, and its message is discarded.
  std::system("ip netns del qbench-peer 2>/dev/null; ip link del qveth0 2>/dev/null");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 16;
  // unshare moves only the calling thread, but threads and child processes started later inherit
  // the new namespace. It therefore comes before everything that makes interfaces, and the host's
  // own network stays untouched.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "tcp_throughput_bench: needs root (a network namespace and a TAP device)\n");
    return 1;
  }
  // Loopback is down in a new namespace.
  std::system("ip link set lo up");
  const size_t bytes = mib << 20;
  const double card = intoTheCard(bytes);
  const double linux = linuxToLinux(bytes);
  // A failed transfer returns -1; this test also keeps zero out of the divisions below.
  if (card <= 0 || linux <= 0) {
    std::fprintf(stderr, "tcp_throughput_bench: a transfer failed (card %.3f s, Linux %.3f s)\n", card, linux);
    return 1;
  }
  // The ratio is the card's rate over Linux's: 16 MiB in 8 s against 0.02 s is 2 against 800
  // MiB/s, so 0.0025.
  std::printf("%zu MiB: into the card %.2f s (%.2f MiB/s), Linux to Linux over veth %.3f s (%.1f MiB/s), ratio %.4f\n",
              mib, card, double(mib) / card, linux, double(mib) / linux, linux / card);
  return 0;
}
