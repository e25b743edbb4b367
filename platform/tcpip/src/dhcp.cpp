// The kit's DHCP client (RFC 2131) with the program's verdict on every offer and an acknowledgement
// taken only when it repeats the offer. Runs on lwIP's core: a UDP port 68 of its own, the kit's
// interfaces' addresses set through lwIP when a lease is bound.
#include "xnet/xnet_dhcp.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dhcp_message.h"
#include "kit_internal.h"
#include "xnet/xnet_port.h"

extern "C" {
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace {

using namespace xnet::dhcp;

constexpr uint16_t kServerPort = 67, kClientPort = 68;
constexpr uint64_t kLongestTimerMs = 3600u * 1000u;  // longer waits are taken in steps
// A slot is free while its ni is null. Timers carry the slot's address as their argument, so a
// slot must not move while one is armed.
std::array<Client, 2> g_clients;
// Both clients share this PCB; received tells their answers apart by transaction id.
udp_pcb* g_pcb = nullptr;

uint64_t now() {
  return xnet_port::getOsTickCount();
}
unsigned perSecond() {
  return xnet_port::getOsTicksPerSecond();
}

// The null test matters because free slots hold a null interface and would match a null argument.
Client* clientOf(const xnet_netif* ni) {
  for (Client& c : g_clients)
    if (ni && c.ni == ni) return &c;
  return nullptr;
}

bool holdsAddress(const Client& c) {
  return c.state == XNET_DHCP_BOUND || c.state == XNET_DHCP_RENEWING || c.state == XNET_DHCP_REBINDING;
}

void send(Client& c, uint8_t type) {
  netif* n = xnet::lwipNetif(c.ni);
  if (!n || !g_pcb) return;
  const uint32_t own = holdsAddress(c) ? c.offered : 0;
  const uint64_t seconds = (now() - c.begun) / perSecond();
  const std::vector<uint8_t> m =
      buildMessage(c, type, own, uint16_t(seconds < 0xFFFF ? seconds : 0xFFFF), xnet_hostname());
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(m.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, m.data(), uint16_t(m.size()));
  ip_addr_t server, source;
  ip_addr_set_ip4_u32(&server, c.server);
  ip_addr_set_ip4_u32(&source, own);
  const bool toServer = c.state == XNET_DHCP_RENEWING || type == kRelease;
  udp_sendto_if_src(g_pcb, p, toServer ? &server : IP4_ADDR_BROADCAST, kServerPort, n, &source);
  pbuf_free(p);
}

void fire(void* arg);

// The client's one timer: the next retransmission or change of state, `wait` ticks from now.
void arm(Client& c, uint64_t wait) {
  c.due = now() + wait;
  sys_untimeout(fire, &c);
  const uint64_t ms = wait * 1000 / perSecond();
  sys_timeout(u32_t(ms < kLongestTimerMs ? ms : kLongestTimerMs), fire, &c);
}

void retransmitLater(Client& c) {
  arm(c, jittered(c.interval, perSecond(), xnet_random()));
}

// A new transaction; its elapsed seconds count from here.
void newExchange(Client& c) {
  c.xid += uint32_t(now());
  c.begun = c.requestedAt = now();
}

void discover(Client& c) {
  c.state = XNET_DHCP_SELECTING;
  newExchange(c);
  c.offerPending = false;
  c.interval = firstInterval(perSecond());
  send(c, kDiscover);
  retransmitLater(c);
}

// Renewing (to the server, until T2) or rebinding (to everyone, until the lease ends).
void extend(Client& c, int state) {
  c.state = state;
  newExchange(c);
  send(c, kRequest);
  arm(c, untilResend(now(), state == XNET_DHCP_RENEWING ? c.rebindAt : c.expireAt, perSecond()));
}

void unbind(Client& c) {
  if (netif* n = xnet::lwipNetif(c.ni)) netif_set_addr(n, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
}

void startOver(Client& c) {
  if (holdsAddress(c)) unbind(c);
  resetValues(c);
  discover(c);
}

void fire(void* arg) {
  Client& c = *static_cast<Client*>(arg);
  if (!c.ni) return;
  const uint64_t t = now();
  if (t < c.due) return arm(c, c.due - t);
  switch (c.state) {
    case XNET_DHCP_SELECTING:
    case XNET_DHCP_REQUESTING:
      if (c.offerPending) return;
      c.interval = nextInterval(c.interval, perSecond());
      send(c, c.state == XNET_DHCP_SELECTING ? kDiscover : kRequest);
      retransmitLater(c);
      return;
    case XNET_DHCP_BOUND:
      return extend(c, XNET_DHCP_RENEWING);
    case XNET_DHCP_RENEWING:
      if (t >= c.rebindAt) return extend(c, XNET_DHCP_REBINDING);
      send(c, kRequest);
      return arm(c, untilResend(t, c.rebindAt, perSecond()));
    case XNET_DHCP_REBINDING:
      if (t >= c.expireAt) return startOver(c);  // the lease is over
      send(c, kRequest);
      return arm(c, untilResend(t, c.expireAt, perSecond()));
    default:
      return;
  }
}

// The lease counts from the exchange's first request; T1 and T2 as the server gave them or by default.
void bind(Client& c) {
  netif* n = xnet::lwipNetif(c.ni);
  if (!n) return;
  const bool extended = holdsAddress(c);
  c.state = XNET_DHCP_BOUND;
  sys_untimeout(fire, &c);
  if (c.lease != kInfiniteLease) {
    const LeaseTimes times = leaseTimes(c.lease, c.t1, c.t2);
    const uint64_t renewAt = c.requestedAt + uint64_t(times.renew) * perSecond();
    c.rebindAt = c.requestedAt + uint64_t(times.rebind) * perSecond();
    c.expireAt = c.requestedAt + uint64_t(c.lease) * perSecond();
    const uint64_t t = now();
    arm(c, renewAt > t ? renewAt - t : 0);
  }
  if (extended) return;
  ip4_addr_t address, mask, gateway;
  ip4_addr_set_u32(&address, c.offered);
  ip4_addr_set_u32(&mask, c.mask);
  ip4_addr_set_u32(&gateway, c.router);
  c.ni->gateway = c.router;
  netif_set_addr(n, &address, &mask, &gateway);
}

// A lease extended: the acknowledgement's T1 and T2 count, not the offer's, and while rebinding
// any server may give it; the rest must still repeat the offer.
void adoptExtension(Client& c, const std::vector<Option>& options) {
  c.t1 = c.t2 = 0;
  for (const Option& o : options) {
    if (o.length != 4 || !(o.code == 58 || o.code == 59 || (o.code == 54 && c.state == XNET_DHCP_REBINDING)))
      continue;
    if (o.code == 58) c.t1 = be32(o.value);
    if (o.code == 59) c.t2 = be32(o.value);
    if (o.code == 54) std::memcpy(&c.server, o.value, 4);
    for (unsigned i = 0; i < c.stored; ++i)
      if (c.store[i].code == o.code && c.store[i].length == 4) std::memcpy(c.store[i].value, o.value, 4);
  }
}

void acknowledged(Client& c, const std::vector<Option>& options) {
  // The record changes only with an acknowledgement that is taken.
  Client trial = c;
  if (holdsAddress(c)) adoptExtension(trial, options);
  const int same = compareAck(trial, options);
  if (same < 0) return log2("[DHCP]DHCPACK received is invalid");
  if (same == 0) return log2("[DHCP]DHCPACK received is not same as offer\n");
  c = trial;
  bind(c);
}

void received(void*, udp_pcb*, pbuf* p, const ip_addr_t* from, u16_t) {
  std::vector<uint8_t> m;
  if (p->tot_len > kFixedPart && p->tot_len <= kMaxMessage) {
    m.resize(p->tot_len);
    pbuf_copy_partial(p, m.data(), p->tot_len, 0);
  }
  pbuf_free(p);
  if (m.empty()) return;
  const uint32_t xid = be32(m.data() + 4);
  Client* c = nullptr;
  for (Client& candidate : g_clients)
    if (candidate.ni && candidate.xid == xid && candidate.state != XNET_DHCP_BOUND) c = &candidate;
  if (!c) return;
  std::vector<Option> options;
  uint8_t type = 0;
  if (!serverMessage(m, options, type)) {
    // A client with an address keeps its lease whatever a stranger sends.
    if (!holdsAddress(*c)) resetValues(*c);
    return;
  }
  // A refusal carries no address.
  uint32_t yiaddr;
  std::memcpy(&yiaddr, m.data() + 16, 4);
  if (type != kNak && c->offered && yiaddr != c->offered) return;
  if (c->state != XNET_DHCP_REBINDING)
    for (const Option& o : options)
      if (o.code == 54 && o.length == 4 && c->server) {
        uint32_t server;
        std::memcpy(&server, o.value, 4);
        if (server != c->server) return;  // another server than the one chosen
      }
  const bool waitingForAnswer = c->state == XNET_DHCP_REQUESTING || c->state == XNET_DHCP_RENEWING ||
                                c->state == XNET_DHCP_REBINDING;
  if (type == kAck) {
    if (waitingForAnswer) acknowledged(*c, options);
    return;
  }
  if (type == kNak) {
    if (waitingForAnswer) startOver(*c);
    return;
  }
  if (type != kOffer || c->state != XNET_DHCP_SELECTING || c->offerPending) return;
  if (!takeOffer(*c, options)) {
    resetValues(*c);
    return;
  }
  c->offered = yiaddr;
  if (!c->server && from && IP_IS_V4(from)) c->server = ip4_addr_get_u32(ip_2_ip4(from));
  c->offerPending = true;
  sys_untimeout(fire, c);
  if (c->ni->report)
    c->ni->report(c->ni, XNET_NIE_DHCP_OFFER_VALIDATION, c->offered, c->mask);
  else
    log2("Callback to process NIE_DHCP_OFFER_VALIDATION event not set");
}

bool ensurePcb() {
  if (g_pcb) return true;
  g_pcb = udp_new();
  if (!g_pcb) return false;
  ip_set_option(g_pcb, SOF_BROADCAST);
  // On failure the PCB is removed and the pointer cleared, so the next DhcpCliAdd tries afresh.
  if (udp_bind(g_pcb, IP4_ADDR_ANY, kClientPort) != ERR_OK) {
    udp_remove(g_pcb);
    g_pcb = nullptr;
    return false;
  }
  udp_recv(g_pcb, received, nullptr);
  return true;
}

// Cuts the name to fit and terminates it: a 12-character name in a 10-byte buffer becomes 9
// characters and a zero. Even a larger buffer gets at most 255 characters.
size_t copyName(const std::string& name, char* buffer, unsigned length) {
  if (!buffer || length == 0) return 0;
  const size_t limit = length < 256 ? length - 1 : 255;
  const size_t n = name.size() < limit ? name.size() : limit;
  std::memcpy(buffer, name.data(), n);
  buffer[n] = 0;
  return n;
}

}  // namespace

namespace xnet {

void dhcpRemove(xnet_netif* ni) {
  if (Client* c = clientOf(ni)) {
    sys_untimeout(fire, c);
    *c = Client{};
  }
}

// Timers are not cancelled here; one that still fired would find a null interface and return.
void dhcpForget() {
  for (Client& c : g_clients) c = Client{};
  g_pcb = nullptr;  // lwIP's own state goes back to its first one with the kit's
}

}  // namespace xnet

extern "C" {

int DhcpCliAdd(xnet_netif* ni) {
  xnet::CoreLock lock;
  if (clientOf(ni)) return 0;
  for (Client& c : g_clients) {
    if (c.ni) continue;
    if (!ensurePcb()) return -1;
    c = Client{};
    c.ni = ni;
    c.state = XNET_DHCP_INIT;
    c.xid = xnet_random();
    discover(c);
    return 0;
  }
  errno = XNET_EMFILE_DHCP;
  return -1;
}

// These codes go into option 55 and decide what takeOffer stores. Add them before an offer is
// taken: compareAck refuses a requested option that the offer did not store.
int xnet_dhcp_option_add(xnet_netif* ni, uint8_t code) {
  if (!ni) return -1;
  for (unsigned i = 0; i < ni->dhcp_option_count; ++i)
    if (ni->dhcp_options[i] == code) return 0;
  if (ni->dhcp_option_count >= sizeof ni->dhcp_options) {
    errno = XNET_E2BIG_DHCP;
    return -1;
  }
  ni->dhcp_options[ni->dhcp_option_count++] = code;
  return 0;
}

int xnet_dhcp_restart(xnet_netif* ni) {
  xnet::CoreLock lock;
  Client* c = clientOf(ni);
  if (!c) return -1;
  if (holdsAddress(*c)) send(*c, kRelease);
  startOver(*c);
  return 0;
}

int xnet_dhcp_offer_verdict(xnet_netif* ni, int accept) {
  xnet::CoreLock lock;
  Client* c = clientOf(ni);
  if (!c) return -1;
  if (!c->offerPending) return 0;
  c->offerPending = false;
  if (!accept) {
    startOver(*c);
    return 0;
  }
  // A name from the network becomes the card's only when it is a plain host name.
  if (c->hostReceived && plainHostName(c->host)) xnet_set_hostname(c->host.c_str());
  c->state = XNET_DHCP_REQUESTING;
  c->requestedAt = now();
  c->interval = firstInterval(perSecond());
  send(*c, kRequest);
  retransmitLater(*c);
  return 0;
}

// Reads what the offer stored, so values are available before the lease is bound. The result is
// the number of bytes that fit: 6 stored bytes and a length of 4 give 4.
int xnet_dhcp_option_read(xnet_netif* ni, uint8_t code, uint8_t* buffer, unsigned length) {
  xnet::CoreLock lock;
  Client* c = clientOf(ni);
  const Stored* s = c ? storedOption(*c, code) : nullptr;
  if (!s) {
    errno = XNET_EINVAL_DHCP;
    return -1;
  }
  if (s->length == 255) {
    errno = XNET_E2BIG_DHCP;
    return -1;
  }
  const unsigned n = s->length < length ? s->length : length;
  if (n && buffer) std::memcpy(buffer, s->value, n);
  return int(n);
}

// Returns 1 when the offer carried a name, even if the copy was cut or the buffer is null.
int xnet_dhcp_host_name(xnet_netif* ni, char* buffer, unsigned length) {
  xnet::CoreLock lock;
  Client* c = clientOf(ni);
  if (!c || !c->hostReceived) return 0;
  copyName(c->host, buffer, length);
  return 1;
}

int xnet_dhcp_domain_name(xnet_netif* ni, char* buffer, unsigned length) {
  xnet::CoreLock lock;
  Client* c = clientOf(ni);
  if (!c || !c->domainReceived) return 0;
  copyName(c->domain, buffer, length);
  return 1;
}

int xnet_dhcp_state(xnet_netif* ni) {
  xnet::CoreLock lock;
  Client* c = clientOf(ni);
  return c ? c->state : 0;
}

}  // extern "C"
