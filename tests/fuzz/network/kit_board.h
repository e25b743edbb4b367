// The TCP/IP kit on the simulated board with one Ethernet interface at a static link-local address,
// for the targets that feed frames into it through the interface's input as the card's network
// interface does (optionally with mDNS and the card's service published), or that talk to the card
// over its sockets.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "sim/harness.h"
#include "xnet/xnet.h"
#include "xnet/xnet_mdns.h"
#include "xnet/xnet_netif.h"
#include "xnet/xnet_port.h"

// The board stays up until the program ends and leaves its tasks' memory to the end: no leak
// report at exit (the per-input leak check is off for these targets too).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kit_board {

constexpr uint8_t kCardMac[6] = {0x00, 0x0A, 0x35, 0x00, 0x01, 0x22};
constexpr uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
constexpr uint8_t kCardIp[4] = {169, 254, 10, 20};
constexpr uint8_t kPeerIp[4] = {169, 254, 3, 4};

inline uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// Puts right the IPv4 header checksum and the ICMP, UDP or TCP checksum of an Ethernet frame that
// carries IPv4, so that a mutated frame reaches the protocol that reads it.
inline void fix_checksums(std::vector<uint8_t>& f) {
  if (f.size() < 14 + 20 || f[12] != 0x08 || f[13] != 0x00) return;
  uint8_t* ip = f.data() + 14;
  const size_t header = size_t(ip[0] & 0x0F) * 4;
  const size_t total = std::min<size_t>(size_t(ip[2] << 8 | ip[3]), f.size() - 14);
  if (header < 20 || header > total) return;
  ip[10] = ip[11] = 0;
  const uint16_t h = sum16(ip, header);
  ip[10] = uint8_t(h >> 8), ip[11] = uint8_t(h);
  uint8_t* l4 = ip + header;
  const size_t n = total - header;
  size_t at;
  switch (ip[9]) {
    case 1: at = 2; break;
    case 6: at = 16; break;
    case 17: at = 6; break;
    default: return;
  }
  if (n < at + 2) return;
  l4[at] = l4[at + 1] = 0;
  uint32_t pseudo = 0;
  if (ip[9] != 1) {
    for (int i = 12; i < 20; i += 2) pseudo += uint32_t(ip[i] << 8 | ip[i + 1]);
    pseudo += ip[9] + uint32_t(n);
  }
  uint16_t c = sum16(l4, n, pseudo);
  if (ip[9] == 17 && c == 0) c = 0xFFFF;
  l4[at] = uint8_t(c >> 8), l4[at + 1] = uint8_t(c);
}

// An Ethernet frame from the peer to the card (or to a group) with an IPv4 header around a payload.
inline std::vector<uint8_t> ipv4_frame(const uint8_t* dest_mac, const uint8_t* dest_ip, uint8_t protocol,
                                       const std::vector<uint8_t>& payload, uint8_t ttl = 64) {
  std::vector<uint8_t> f(dest_mac, dest_mac + 6);
  f.insert(f.end(), kPeerMac, kPeerMac + 6);
  f.push_back(0x08), f.push_back(0x00);
  const size_t total = 20 + payload.size();
  const uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0x40, 0, ttl, protocol, 0, 0,
                          kPeerIp[0], kPeerIp[1], kPeerIp[2], kPeerIp[3], dest_ip[0], dest_ip[1], dest_ip[2], dest_ip[3]};
  f.insert(f.end(), ip, ip + 20);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The frames of an input cut into records of a flags byte, a 16-bit length and that many bytes
// (short at the input's end), each made a frame by make(flags, bytes).
template <typename Make>
std::vector<std::vector<uint8_t>> frames_of(const uint8_t* data, size_t size, size_t most, Make make) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 3 <= size && frames.size() < most;) {
    const size_t n = std::min<size_t>(size_t(data[at + 1] | data[at + 2] << 8), size - at - 3);
    frames.push_back(make(data[at], std::vector<uint8_t>(data + at + 3, data + at + 3 + n)));
    at += 3 + n;
  }
  return frames;
}

// One board for the whole fuzzing run, on a thread of its own: a boot per input would leave the
// kit's parked tasks behind every time. The stack keeps its state from input to input, as a card on
// a busy link does.
class board {
 public:
  // Hands the frames to the kit on the board and returns when its task has taken them.
  static void feed(bool mdns, const std::vector<std::vector<uint8_t>>& frames) {
    board& b = the(mdns);
    on_board(mdns, [&] {
      for (const auto& f : frames) b.input(f);
    });
  }

  // Runs the job as the board's main task, with the kit up.
  static void on_board(bool mdns, const std::function<void()>& job) {
    board& b = the(mdns);
    std::unique_lock<std::mutex> lock(b.m_);
    b.job_ = &job;
    b.cv_.notify_all();
    b.cv_.wait(lock, [&] { return b.job_ == nullptr; });
  }

 private:
  static board& the(bool mdns) {
    static board* b = [mdns] {
      auto* fresh = new board;
      fresh->mdns_ = mdns;
      std::thread([fresh] { fresh->run(); }).detach();
      std::unique_lock<std::mutex> lock(fresh->m_);
      fresh->cv_.wait(lock, [&] { return fresh->up_; });
      return fresh;
    }();
    return *b;
  }

  static int transmit(xnet_netif*, xnet_netbuf* buf, const uint8_t*) {
    xnet_netbuf_free(buf);
    return 0;
  }
  static int broadcast(xnet_netif* n, xnet_netbuf* buf) { return transmit(n, buf, nullptr); }

  // Gives a frame to the kit as a received buffer.
  void input(const std::vector<uint8_t>& frame) {
    if (frame.empty() || frame.size() > 1514) return;
    xnet_netbuf* buf = xnet_netbuf_get(uint32_t(frame.size()));
    if (!buf) return;
    std::memcpy(buf->data, frame.data(), frame.size());
    buf->length = uint32_t(frame.size());
    buf->netif = &ni_;
    buf->protocol = frame.size() >= 14 ? uint16_t(frame[12] << 8 | frame[13]) : 0;
    buf->start = buf->data + std::min<size_t>(14, frame.size());
    buf->payload_length = buf->length - uint32_t(buf->start - buf->data);
    buf->flags = XNET_NB_RECEIVED;
    xnet_input(buf);
    threadSleep(1);  // the kit's task takes the frame
  }

  void start_kit() {
    if (netModule(XNET_MODULE_START, nullptr) != 0) std::abort();
    xnet_set_hostname("quarn-card");
    std::strcpy(ni_.name, "eth0");
    ni_.type = XNET_IFT_ETHERNET;
    std::memcpy(ni_.hwaddr, kCardMac, 6);
    ni_.hwaddr_len = 6;
    ni_.mtu = 1500;
    ni_.flags = XNET_NIF_STATIC;
    std::memcpy(&ni_.ip_addr, kCardIp, 4);
    const uint8_t mask[4] = {255, 255, 0, 0};
    std::memcpy(&ni_.netmask, mask, 4);
    ni_.transmit = transmit;
    ni_.broadcast = broadcast;
    if (xnet_netif_add(&ni_) != 0) std::abort();
    if (mdns_) {
      if (netModule(XNET_MODULE_MDNS, &ni_) != 0) std::abort();
      const uint8_t txt[] = "\x07" "proto=1" "\x0b" "serial=1234";
      xnet_port::NvWrite("MDNS_INSTANCE_NAME", "Quarn card", xnet_port::kNvText);
      if (!xnet_mdns_register(sizeof txt - 1, txt, "MDNS_INSTANCE_NAME", "_tesral._tcp", nullptr, 2020)) std::abort();
    }
  }

  // The card's services in fallback mode and on the production-test road, so that segments and
  // datagrams reach open sockets: the update port takes connections, reads a little, answers and
  // closes; the beacon port reads datagrams.
  static int bound(int type, uint16_t port) {
    const int s = xnet_socket(XNET_AF_INET, type, 0);
    xnet_sockaddr_in any{};
    any.sin_family = XNET_AF_INET;
    any.sin_port = xnet_htons(port);
    if (s < 0 || xnet_bind(s, reinterpret_cast<xnet_sockaddr*>(&any), sizeof any) != 0) std::abort();
    const xnet_timeval wait{0, 200000};
    xnet_setsockopt(s, XNET_SOL_SOCKET, XNET_SO_RCVTIMEO, &wait, sizeof wait);
    return s;
  }
  static void tcp_service(void*) {
    const int l = bound(XNET_SOCK_STREAM, 2020);
    if (xnet_listen(l, 4) != 0) std::abort();
    for (;;) {
      const int c = xnet_accept(l, nullptr, nullptr);
      if (c < 0) continue;
      const xnet_timeval wait{0, 200000};
      xnet_setsockopt(c, XNET_SOL_SOCKET, XNET_SO_RCVTIMEO, &wait, sizeof wait);
      char buf[512];
      if (xnet_recv(c, buf, sizeof buf, 0) > 0) xnet_send(c, "ok", 2, 0);
      xnet_close(c);
    }
  }
  static void udp_service(void*) {
    const int s = bound(XNET_SOCK_DGRAM, 9951);
    for (;;) {
      char buf[1500];
      (void)xnet_recv(s, buf, sizeof buf, 0);
    }
  }

  // The board's main task: the kit, then the frames of each input as they come.
  void run() {
    xnet_reset();
    sim::BoardOptions options;
    options.clear_memory = false;  // the kit does not need the card's memory cleared
    const sim::BoardResult r = sim::run_board([&] {
      start_kit();
      if (!mdns_) {
        ThreadHandle h;
        if (threadCreateExt(&h, tcp_service, nullptr, "update port", 7, 32 * 1024) != CAL_OK ||
            threadCreateExt(&h, udp_service, nullptr, "beacon port", 7, 32 * 1024) != CAL_OK)
          std::abort();
      }
      std::unique_lock<std::mutex> lock(m_);
      up_ = true;
      cv_.notify_all();
      for (;;) {
        cv_.wait(lock, [&] { return job_ != nullptr; });
        (*job_)();
        threadSleep(20);  // what the job started (replies, timers) runs
        job_ = nullptr;
        cv_.notify_all();
      }
    }, options);
    // A frame must never stop the kit.
    std::fprintf(stderr, "board ended: %s\n%s\n", r.detail.c_str(), r.console.c_str());
    std::abort();
  }

  xnet_netif ni_{};
  bool mdns_ = false;
  bool up_ = false;
  const std::function<void()>* job_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace kit_board
