// The kit's interface records over lwIP's netifs: received buffers become pbufs over their own
// data (no copy), lwIP's outgoing frames become kit buffers for the record's send callbacks, and
// address changes become the record's reports.
#include <array>
#include <cstring>

#include "kit_internal.h"
#include "xnet/xnet_dhcp.h"
#include "xnet/xnet_netif.h"
#include "xnet/xnet_port.h"

extern "C" {
#include "lwip/autoip.h"
#include "lwip/etharp.h"
#include "lwip/igmp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "netif/ethernet.h"
}

namespace {

// Binds each interface record to a slot holding an lwIP netif, and carries frames and events
// between the two. Incoming buffers go through xnet_input() to lwIP's input function and come back
// through a free callback; outgoing pbufs are copied into fresh kit buffers that the record's
// callbacks take over. The netif's state pointer leads to the slot and the record's kit pointer
// leads back, so both must hold while lwIP can call in. Adding and removing run under the core
// lock, in an order that lets the record still receive its reports.
constexpr uint32_t kLinkHeader = 14;

struct KitIf {
  netif lw{};
  xnet_netif* record = nullptr;
  // Keeps a down report from being sent when no up report came before it.
  bool addressed = false;  // the last report said up
  char hostName[64] = {};
};

std::array<KitIf, xnet::kMaxInterfaces> g_ifs;

// A received buffer as lwIP sees it; one per kit buffer.
struct RxPbuf {
  // Must stay the first member: rxFree() gets lwIP's pbuf pointer and casts it to the whole
  // record.
  pbuf_custom custom;
  xnet_netbuf* buf;
};
std::array<RxPbuf, xnet::kNetbufCount> g_rx;

KitIf* kitOf(netif* n) {
  return static_cast<KitIf*>(n->state);
}
KitIf* kitOf(const xnet_netif* ni) {
  return ni ? static_cast<KitIf*>(ni->kit) : nullptr;
}

// lwIP calls this when the last reference to the pbuf goes; only then may the data block be
// reused.
void rxFree(pbuf* p) {
  RxPbuf* r = reinterpret_cast<RxPbuf*>(p);
  xnet_netbuf* buf = r->buf;
  // Cleared before the buffer is freed, since a freed buffer can be received into again and would
  // then use this same record.
  r->buf = nullptr;
  xnet_netbuf_free(buf);
}

uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// lwIP's Ethernet frame, header split off, as a kit buffer for the record's callbacks.
err_t linkOutput(netif* n, pbuf* p) {
  KitIf* k = kitOf(n);
  xnet_netif* ni = k->record;
  // A frame with nothing behind its 14-byte header is refused.
  if (p->tot_len <= kLinkHeader) return ERR_ARG;
  uint8_t header[kLinkHeader];
  pbuf_copy_partial(p, header, kLinkHeader, 0);
  const uint32_t payload = p->tot_len - kLinkHeader;
  // Room for the link header in front of the payload, where the interface puts it back.
  xnet_netbuf* buf = xnet_netbuf_get(payload + kLinkHeader);
  if (!buf) return ERR_MEM;
  buf->start = buf->data + kLinkHeader;
  pbuf_copy_partial(p, buf->start, uint16_t(payload), kLinkHeader);
  buf->payload_length = payload;
  buf->length = payload;
  // Bytes 12 and 13 hold the EtherType, high byte first: 08 00 becomes 0x0800, which is
  // ETHTYPE_IP.
  buf->protocol = be16(header + 12);
  buf->netif = ni;
  buf->flags = 0;
  buf->extra_count = 0;
  buf->dest_ip = 0;
  // The destination address sits at offset 16 of the IPv4 header and is copied unswapped, in
  // network byte order. The length check keeps the read inside a full 20-byte header.
  if (buf->protocol == ETHTYPE_IP && payload >= 20) std::memcpy(&buf->dest_ip, buf->start + 16, 4);
  static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  int sent;
  if (std::memcmp(header, kBroadcast, 6) == 0) {
    // A callback takes over the buffer whatever it returns; it is freed here only when there is no
    // callback to take it.
    sent = ni->broadcast ? ni->broadcast(ni, buf) : (xnet_netbuf_free(buf), -1);
  } else if (buf->protocol == ETHTYPE_IP && header[0] == 0x01 && header[1] == 0x00 && header[2] == 0x5e) {
    sent = ni->transmit ? ni->transmit(ni, buf, nullptr) : (xnet_netbuf_free(buf), -1);
  } else {
    // The header starts with the destination address. It lives on this function's stack, so the
    // callback may use the pointer only during the call.
    sent = ni->transmit ? ni->transmit(ni, buf, header) : (xnet_netbuf_free(buf), -1);
  }
  return sent == 0 ? ERR_OK : ERR_IF;
}

// For interfaces without a link layer: the pbuf is already a bare IP packet, so nothing is split
// off and the destination is the record's peer. The 14 bytes in front are reserved all the same.
err_t rawOutput(netif* n, pbuf* p, const ip4_addr_t*) {
  KitIf* k = kitOf(n);
  xnet_netif* ni = k->record;
  xnet_netbuf* buf = xnet_netbuf_get(p->tot_len + kLinkHeader);
  if (!buf) return ERR_MEM;
  buf->start = buf->data + kLinkHeader;
  pbuf_copy_partial(p, buf->start, p->tot_len, 0);
  buf->payload_length = buf->length = p->tot_len;
  buf->protocol = ETHTYPE_IP;
  buf->netif = ni;
  buf->flags = 0;
  buf->extra_count = 0;
  buf->dest_ip = ni->peer_addr;
  const int sent = ni->transmit ? ni->transmit(ni, buf, nullptr) : (xnet_netbuf_free(buf), -1);
  return sent == 0 ? ERR_OK : ERR_IF;
}

err_t groupFilter(netif* n, const ip4_addr_t* group, enum netif_mac_filter_action action) {
  xnet_netif* ni = kitOf(n)->record;
  // Without an ioctl there is no filter to set, and the group change counts as done.
  if (!ni->ioctl) return ERR_OK;
  uint32_t address = ip4_addr_get_u32(group);
  return ni->ioctl(ni, action == NETIF_ADD_MAC_FILTER ? XNET_NIO_JOIN4 : XNET_NIO_LEAVE4, &address) == 0 ? ERR_OK
                                                                                                         : ERR_IF;
}

void report(xnet_netif* ni, int code, uint32_t a = 0, uint32_t b = 0) {
  if (ni->report) ni->report(ni, code, a, b);
}

// Address changes, reported as up (or AutoIP up) and down (or AutoIP down).
void statusChanged(netif* n) {
  KitIf* k = kitOf(n);
  xnet_netif* ni = k->record;
  const uint32_t address = ip4_addr_get_u32(netif_ip4_addr(n));
  const bool autoip = autoip_supplied_address(n) != 0;
  ni->ip_addr = address;
  ni->netmask = ip4_addr_get_u32(netif_ip4_netmask(n));
  // An address alone isn't enough: a netif set down may still have one, and must take the other
  // branch.
  if (address != 0 && netif_is_up(n)) {
    ni->flags |= XNET_NIF_ADDR_VALID;
    k->addressed = true;
    if (autoip) {
      ni->autoip_addr = address;
      report(ni, XNET_NIE_AUTOIP_UP, address);
    } else {
      report(ni, XNET_NIE_UP);
    }
    xnet::mdnsAddressChanged(n);
  } else if (k->addressed) {
    ni->flags &= ~XNET_NIF_ADDR_VALID;
    k->addressed = false;
    const bool wasAutoip = ni->autoip_addr != 0;
    ni->autoip_addr = 0;
    report(ni, wasAutoip ? XNET_NIE_AUTOIP_DOWN : XNET_NIE_DOWN);
  }
}

// Runs inside netif_add(), before the record's kit pointer is set, so it reaches the record
// through the netif's state.
err_t initNetif(netif* n) {
  xnet_netif* ni = kitOf(n)->record;
  n->name[0] = ni->name[0] ? ni->name[0] : 'e';
  // A record named "w" gives "wn", and one without a name gives "en".
  n->name[1] = ni->name[0] && ni->name[1] ? ni->name[1] : 'n';
  n->mtu = ni->mtu ? ni->mtu : 1500;
  if (ni->type == XNET_IFT_RAWIP) {
    n->output = rawOutput;
    // With neither the Ethernet nor the ARP flag, tcpip_input() treats incoming data as IP packets
    // and looks for no link header.
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }
  n->hwaddr_len = ETH_HWADDR_LEN;
  std::memcpy(n->hwaddr, ni->hwaddr, ETH_HWADDR_LEN);
  n->output = etharp_output;
  n->linkoutput = linkOutput;
  n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_IGMP;
  netif_set_igmp_mac_filter(n, groupFilter);
  return ERR_OK;
}

}  // namespace

namespace xnet {

netif* lwipNetif(xnet_netif* ni) {
  KitIf* k = kitOf(ni);
  return k ? &k->lw : nullptr;
}

xnet_netif* recordOf(netif* n) {
  for (KitIf& k : g_ifs)
    if (k.record && &k.lw == n) return k.record;
  return nullptr;
}

char* netifHostName(netif* n) {
  return kitOf(n)->hostName;
}

void netifsRemoveAll() {
  for (KitIf& k : g_ifs)
    if (k.record) xnet_netif_remove(k.record);
}

void netifsForget() {
  for (KitIf& k : g_ifs) {
    // The record belongs to the program and outlives the slot; a kit pointer left in it would make
    // xnet_netif_add() refuse it.
    if (k.record) k.record->kit = nullptr;
    k = KitIf{};
  }
  // The buffers aren't freed here, only the links to them dropped.
  for (RxPbuf& r : g_rx) r.buf = nullptr;
}

}  // namespace xnet

extern "C" {

int xnet_netif_add(xnet_netif* ni) {
  if (!ni || ni->kit || !xnet_running()) return -1;
  xnet::CoreLock lock;
  KitIf* k = nullptr;
  for (KitIf& candidate : g_ifs)
    if (!candidate.record) {
      k = &candidate;
      break;
    }
  if (!k) return -1;
  *k = KitIf{};
  // Set before netif_add(), because initNetif() reads the record.
  k->record = ni;
  ip4_addr_t address, mask, gateway;
  const bool fixed = (ni->flags & XNET_NIF_STATIC) != 0;
  ip4_addr_set_u32(&address, fixed ? ni->ip_addr : 0);
  ip4_addr_set_u32(&mask, fixed ? ni->netmask : 0);
  ip4_addr_set_u32(&gateway, 0);
  if (!netif_add(&k->lw, &address, &mask, &gateway, k, initNetif, tcpip_input)) {
    *k = KitIf{};
    return -1;
  }
  ni->kit = k;
  ni->flags &= ~XNET_NIF_ADDR_VALID;
  // Installed after netif_add(), so a fixed address is first reported by netif_set_up() below,
  // when the kit pointer is in place and the device is open.
  netif_set_status_callback(&k->lw, statusChanged);
  if (ni->openclose) ni->openclose(ni, 1);
  netif_set_link_up(&k->lw);
  netif_set_up(&k->lw);
  // Raw IP interfaces get neither DHCP nor AutoIP, whatever their flags say.
  if (ni->type == XNET_IFT_RAWIP) return 0;
  if (ni->flags & XNET_NIF_DHCP) {
    if (DhcpCliAdd(ni) != 0) {
      // Takes the core lock a second time while this function holds it, so the lock must allow
      // nesting.
      xnet_netif_remove(ni);
      return -1;
    }
  } else if ((ni->flags & XNET_NIF_AUTOIP) && (!fixed || ni->ip_addr == 0)) {
    autoip_start(&k->lw);
  }
  return 0;
}

int xnet_netif_remove(xnet_netif* ni) {
  KitIf* k = kitOf(ni);
  if (!k || !xnet_running()) return -1;
  xnet::CoreLock lock;
  // Goes first, since it needs the netif still registered and its host name buffer still
  // reachable.
  xnet::mdnsRemoveNetif(&k->lw);
  xnet::dhcpRemove(ni);
  autoip_stop(&k->lw);
  // Triggers statusChanged(), which sends the down report; the record and slot must still be
  // linked here.
  netif_set_down(&k->lw);
  netif_remove(&k->lw);
  if (ni->openclose) ni->openclose(ni, 0);
  ni->kit = nullptr;
  ni->flags &= ~XNET_NIF_ADDR_VALID;
  *k = KitIf{};
  return 0;
}

// Takes over the buffer on every path: each failure frees it, and on success rxFree() does so
// later.
int xnet_input(xnet_netbuf* buf) {
  if (!buf) return -1;
  KitIf* k = kitOf(buf->netif);
  if (!k || !xnet_running() || buf->id == 0 || buf->id > g_rx.size()) {
    xnet_netbuf_free(buf);
    return -1;
  }
  const bool bare = buf->netif->type == XNET_IFT_RAWIP;
  // Raw IP input starts at the payload; Ethernet input needs the whole frame with its header.
  uint8_t* const from = bare ? buf->start : buf->data;
  const uint32_t length = bare ? buf->payload_length : buf->length;
  // pbuf lengths are 16 bits wide, so anything above 0xFFFF would be cut short.
  if (!from || length == 0 || length > 0xFFFF) {
    xnet_netbuf_free(buf);
    return -1;
  }
  RxPbuf& r = g_rx[buf->id - 1];
  r.buf = buf;
  r.custom.custom_free_function = rxFree;
  pbuf* p = pbuf_alloced_custom(PBUF_RAW, uint16_t(length), PBUF_REF, &r.custom, from, uint16_t(length));
  if (!p) {
    r.buf = nullptr;
    xnet_netbuf_free(buf);
    return -1;
  }
  if (k->lw.input(p, &k->lw) != ERR_OK) {
    // Freeing the pbuf runs rxFree(), which gives the buffer back; freeing the buffer here as well
    // would do it twice.
    pbuf_free(p);
    return -1;
  }
  return 0;
}

int xnet_autoip_start(xnet_netif* ni) {
  KitIf* k = kitOf(ni);
  if (!k) return -1;
  xnet::CoreLock lock;
  ni->flags |= XNET_NIF_AUTOIP;
  return autoip_start(&k->lw) == ERR_OK ? 0 : -1;
}

int xnet_autoip_stop(xnet_netif* ni) {
  KitIf* k = kitOf(ni);
  if (!k) return -1;
  xnet::CoreLock lock;
  return autoip_stop(&k->lw) == ERR_OK ? 0 : -1;
}

int xnet_route_add_default(uint32_t gateway, xnet_netif* ni) {
  KitIf* k = kitOf(ni);
  if (!k || gateway == 0) return -1;
  xnet::CoreLock lock;
  ip4_addr_t gw;
  ip4_addr_set_u32(&gw, gateway);
  netif_set_gw(&k->lw, &gw);
  netif_set_default(&k->lw);
  ni->gateway = gateway;
  return 0;
}

int xnet_route_delete(uint32_t gateway, xnet_netif* ni) {
  KitIf* k = kitOf(ni);
  if (!k) return -1;
  xnet::CoreLock lock;
  // The gateway is cleared only if it is the one named, so a newer gateway stays.
  if (ip4_addr_get_u32(netif_ip4_gw(&k->lw)) == gateway) netif_set_gw(&k->lw, IP4_ADDR_ANY4);
  if (netif_default == &k->lw) netif_set_default(nullptr);
  return 0;
}

// Gives null until mDNS has started on the interface, since only that fills in the name.
const char* xnet_netif_hostname(const xnet_netif* ni) {
  KitIf* k = kitOf(ni);
  return k && k->hostName[0] ? k->hostName : nullptr;
}

}  // extern "C"
