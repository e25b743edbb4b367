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
// Discovers and requests repeat at this same interval, without back-off.
constexpr uint32_t kRetransmitMs = 4000;
// A slot is free while its ni is null. Timers carry the slot's address as their argument, so a
// slot must not move while one is armed.
std::array<Client, 2> g_clients;
// Both clients share this PCB; received tells their answers apart by transaction id.
udp_pcb* g_pcb = nullptr;

// The null test matters because free slots hold a null interface and would match a null argument.
Client* clientOf(const xnet_netif* ni) {
  for (Client& c : g_clients)
    if (ni && c.ni == ni) return &c;
  return nullptr;
}

// A missing interface, PCB or pbuf drops the message silently; while a retransmission is armed,
// its timer tries again.
void send(Client& c, uint8_t type) {
  netif* n = xnet::lwipNetif(c.ni);
  if (!n || !g_pcb) return;
  std::vector<uint8_t> m(kFixedPart, 0);
  m[0] = 1, m[1] = 1, m[2] = 6;
  // Most significant byte first, as be32 reads it back: 0x12345678 goes out as 12 34 56 78.
  for (int i = 0; i < 4; ++i) m[4 + i] = uint8_t(c.xid >> (24 - 8 * i));
  m[10] = 0x80;  // answers by broadcast: the interface has no address yet
  std::memcpy(m.data() + 28, c.ni->hwaddr, 6);
  std::memcpy(m.data() + 236, kMagic, 4);
  auto option = [&](uint8_t code, const void* data, size_t length) {
    m.push_back(code);
    m.push_back(uint8_t(length));
    const auto* b = static_cast<const uint8_t*>(data);
    m.insert(m.end(), b, b + length);
  };
  // The address is already in network byte order, so its bytes are copied as they lie in memory.
  auto address = [&](uint8_t code, uint32_t netOrder) { option(code, &netOrder, 4); };
  option(53, &type, 1);
  if (c.ni->dhcp_client_id[0]) option(61, c.ni->dhcp_client_id, std::strlen(c.ni->dhcp_client_id));
  // c.server and c.offered must still hold the offer's values here, so callers send before they
  // reset the client.
  if (type == kRequest || type == kRelease) {
    if (type == kRequest) address(50, c.offered);
    address(54, c.server);
  }
  // No host name of our own: a server that learns it answers it in the acknowledgement only, which
  // the comparison with the offer would refuse.
  if (type != kRelease && c.ni->dhcp_option_count)
    option(55, c.ni->dhcp_options, c.ni->dhcp_option_count < 8 ? c.ni->dhcp_option_count : 8);
  m.push_back(255);
  while (m.size() < 300) m.push_back(0);
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(m.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, m.data(), uint16_t(m.size()));
  udp_sendto_if_src(g_pcb, p, IP4_ADDR_BROADCAST, kServerPort, n, IP4_ADDR_ANY);
  // Sending leaves the pbuf with the caller, so it is freed here whether or not the send worked.
  pbuf_free(p);
}

void retransmit(void* arg);

// Cancelling first keeps one timer per client, even when the previous one has not fired yet.
void schedule(Client& c) {
  sys_untimeout(retransmit, &c);
  sys_timeout(kRetransmitMs, retransmit, &c);
}

// The new transaction id makes late answers to an earlier exchange miss the lookup in received.
// Old offer values are not cleared here, so a restart runs resetValues first.
void discover(Client& c) {
  c.state = XNET_DHCP_SELECTING;
  c.xid = xnet_random();
  c.offerPending = false;
  send(c, kDiscover);
  schedule(c);
}

// Repeats keep the transaction id, so an answer to an earlier copy still matches. Once bound, or
// while an offer awaits its verdict, nothing is sent or rearmed and the chain of timers ends.
void retransmit(void* arg) {
  Client& c = *static_cast<Client*>(arg);
  if (!c.ni) return;
  if (c.state == XNET_DHCP_SELECTING && !c.offerPending) {
    send(c, kDiscover);
    schedule(c);
  } else if (c.state == XNET_DHCP_REQUESTING) {
    send(c, kRequest);
    schedule(c);
  }
}

void bind(Client& c) {
  netif* n = xnet::lwipNetif(c.ni);
  if (!n) return;
  sys_untimeout(retransmit, &c);
  c.state = XNET_DHCP_BOUND;
  ip4_addr_t address, mask, gateway;
  ip4_addr_set_u32(&address, c.offered);
  ip4_addr_set_u32(&mask, c.mask);
  ip4_addr_set_u32(&gateway, c.router);
  // Set before netif_set_addr, whose status callback can run at once and would otherwise find the
  // old gateway.
  c.ni->gateway = c.router;
  netif_set_addr(n, &address, &mask, &gateway);
}

// Owns p, so the bytes are copied out and p is freed before any return. Exactly 240 bytes would
// leave no room for an option and is dropped, as is anything above kMaxMessage.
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
  // A bound client is passed over, so a repeated acknowledgement cannot bind it again.
  for (Client& candidate : g_clients)
    if (candidate.ni && candidate.xid == xid && candidate.state != XNET_DHCP_BOUND) c = &candidate;
  if (!c) return;
  uint32_t yiaddr;
  std::memcpy(&yiaddr, m.data() + 16, 4);
  if (c->offered && yiaddr != c->offered) return;
  std::vector<Option> options;
  uint8_t type = 0;
  if (!serverMessage(m, options, type)) {
    resetValues(*c);
    return;
  }
  for (const Option& o : options)
    if (o.code == 54 && o.length == 4 && c->server) {
      uint32_t server;
      std::memcpy(&server, o.value, 4);
      if (server != c->server) return;  // another server than the one chosen
    }
  if (type == kAck) {
    if (c->state != XNET_DHCP_REQUESTING) return;
    // A refused acknowledgement leaves the state and the timer alone, so the request is sent again
    // after kRetransmitMs.
    const int same = compareAck(*c, options);
    if (same < 0) return log2("[DHCP]DHCPACK received is invalid");
    if (same == 0) return log2("[DHCP]DHCPACK received is not same as offer\n");
    bind(*c);
    return;
  }
  if (type == kNak) {
    if (c->state == XNET_DHCP_REQUESTING) {
      resetValues(*c);
      discover(*c);
    }
    return;
  }
  if (type != kOffer || c->state != XNET_DHCP_SELECTING || c->offerPending) return;
  // takeOffer writes into the client while it reads, so a failure must wipe the partial values.
  // The discover timer is still armed and carries on.
  if (!takeOffer(*c, options)) {
    resetValues(*c);
    return;
  }
  c->offered = yiaddr;
  // An offer without option 54 is credited to the address it came from.
  if (!c->server && from && IP_IS_V4(from)) c->server = ip4_addr_get_u32(ip_2_ip4(from));
  // Flag and timer are settled before the report because the program may give its verdict inside
  // the callback. The verdict needs the flag, and a later cancel would remove the timer it has
  // just set for the request.
  c->offerPending = true;
  sys_untimeout(retransmit, c);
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
    // The timer's argument is this slot, so it goes before the slot is cleared for reuse.
    sys_untimeout(retransmit, c);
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

// Success means that discovery has started, not that an address is set. Adding an interface twice
// leaves its running exchange alone.
int DhcpCliAdd(xnet_netif* ni) {
  xnet::CoreLock lock;
  if (clientOf(ni)) return 0;
  for (Client& c : g_clients) {
    if (c.ni) continue;
    if (!ensurePcb()) return -1;
    c = Client{};
    c.ni = ni;
    c.state = XNET_DHCP_INIT;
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
  if (c->state == XNET_DHCP_BOUND) {
    // The release goes out before resetValues, which clears the server address it names.
    send(*c, kRelease);
    if (netif* n = xnet::lwipNetif(ni)) netif_set_addr(n, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
  }
  resetValues(*c);
  discover(*c);
  return 0;
}

// A refusal sends the server nothing and starts over with a new transaction id. Acceptance sends
// the request; the address is set later, when bind runs.
int xnet_dhcp_offer_verdict(xnet_netif* ni, int accept) {
  xnet::CoreLock lock;
  Client* c = clientOf(ni);
  if (!c) return -1;
  if (!c->offerPending) return 0;
  c->offerPending = false;
  if (!accept) {
    resetValues(*c);
    discover(*c);
    return 0;
  }
  // A name from the network becomes the card's only when it is a plain host name.
  if (c->hostReceived && plainHostName(c->host)) xnet_set_hostname(c->host.c_str());
  c->state = XNET_DHCP_REQUESTING;
  send(*c, kRequest);
  schedule(*c);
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
