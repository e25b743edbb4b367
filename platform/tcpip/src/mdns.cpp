// The kit's mDNS services over lwIP's responder: a service is registered once and published on
// each interface that runs mDNS; its TXT record is built for every answer (through the hook when
// one is installed).
#include <array>
#include <cstring>
#include <string>

#include "kit_internal.h"
#include "xnet/xnet_mdns.h"
#include "xnet/xnet_port.h"

extern "C" {
#include "lwip/apps/mdns.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
}

namespace {

// Keeps a fixed table of services and a table of the interfaces running mDNS, and publishes every
// pairing of the two through lwIP's responder. Registering a service publishes it on the
// interfaces already started, and starting an interface publishes the services already registered,
// so either may come first. The TXT callback reads both tables, so the program's calls change them
// under the core lock.
constexpr uint32_t kTtl = 120;

// Callers keep pointers into this array and publish() derives an index from an element's address,
// so the elements must not move.
std::array<xnet_mdns_service, MDNS_MAX_SERVICES> g_services;
std::array<netif*, xnet::kMaxInterfaces> g_mdnsIfs{};  // the interfaces that run mDNS

int slotOfNetif(netif* n) {
  // Searching for nullptr finds a free slot, which is how mdnsStart() uses it.
  for (size_t i = 0; i < g_mdnsIfs.size(); ++i)
    if (g_mdnsIfs[i] == n) return int(i);
  return -1;
}

bool copyText(char (&to)[64], const char* from) {
  if (!from) {
    to[0] = 0;
    return true;
  }
  const size_t n = std::strlen(from);
  // The terminator has to fit too: 63 characters pass, 64 are refused.
  if (n >= sizeof to) return false;
  std::memcpy(to, from, n + 1);
  return true;
}

// What the responder hands back with each TXT answer: the service and the interface it goes out on.
struct TxtContext {
  xnet_mdns_service* service;
  size_t ifSlot;
};
// The responder keeps the address of a context for as long as the service is published, so these
// live in static storage, one for each service and interface pair.
std::array<std::array<TxtContext, xnet::kMaxInterfaces>, MDNS_MAX_SERVICES> g_contexts;

// The TXT entries (a length byte before each) as the responder's items; a broken entry ends them.
void addTxt(mdns_service* answer, void* data) {
  const TxtContext& c = *static_cast<TxtContext*>(data);
  xnet_mdns_service* service = c.service;
  // The hook may rewrite the TXT data, so it runs before the length is read.
  if (service->hook && g_mdnsIfs[c.ifSlot]) service->hook(service, xnet::recordOf(g_mdnsIfs[c.ifSlot]));
  const unsigned length = service->txt_length < sizeof service->txt ? service->txt_length : sizeof service->txt;
  for (unsigned i = 0; i < length;) {
    const unsigned entry = service->txt[i];
    // With a length of 4, an entry byte of 3 at index 0 just fits (0 + 1 + 3 = 4); a 5 there would
    // read past the end and stops the loop.
    if (entry == 0 || i + 1 + entry > length) break;
    if (mdns_resp_add_service_txtitem(answer, reinterpret_cast<const char*>(service->txt + i + 1), u8_t(entry)) !=
        ERR_OK)
      break;
    i += 1 + entry;
  }
}

// Splits "_name._tcp" into the name and the protocol.
bool serviceType(const char* type, std::string& name, mdns_sd_proto& proto) {
  const std::string t = type ? type : "";
  const size_t dot = t.rfind('.');
  // For "_http._tcp" the last dot is at 5, so the name is "_http" with its underscore kept. On
  // false, proto may be unset and must not be read.
  if (dot == std::string::npos || dot == 0 || t[0] != '_' || dot > MDNS_LABEL_MAXLEN) return false;
  const std::string p = t.substr(dot + 1);
  if (p == "_tcp")
    proto = DNSSD_PROTO_TCP;
  else if (p == "_udp")
    proto = DNSSD_PROTO_UDP;
  else
    return false;
  name = t.substr(0, dot);
  return true;
}

// Needs the core lock held and the interface already in g_mdnsIfs. An early return leaves the slot
// as it was, -1, which means not published here.
void publish(xnet_mdns_service& s, int ifSlot) {
  std::string name;
  mdns_sd_proto proto;
  if (!serviceType(s.service, name, proto)) return;
  char instance[MDNS_LABEL_MAXLEN + 1] = {};
  // The service holds the name of a stored parameter, not the instance name itself, so the value
  // is read afresh at each publish.
  if (xnet_port::NvReadString(s.instance_parameter, instance, sizeof instance) < 0 || !instance[0]) return;
  TxtContext& context = g_contexts[size_t(&s - g_services.data())][size_t(ifSlot)];
  context = TxtContext{&s, size_t(ifSlot)};
  s.slots[ifSlot] = mdns_resp_add_service(g_mdnsIfs[size_t(ifSlot)], instance, name.c_str(), proto, u16_t(s.port), kTtl,
                                          addTxt, &context);
}

}  // namespace

namespace xnet {

int mdnsStart(xnet_netif* ni) {
  netif* n = lwipNetif(ni);
  if (!n) return -1;
  xnet::CoreLock lock;
  if (slotOfNetif(n) >= 0) return 0;
  // An interface that already runs mDNS was answered with 0 above, so it can't take a second slot.
  const int slot = slotOfNetif(nullptr);
  if (slot < 0) return -1;
  const char* host = xnet_hostname();
  char* own = netifHostName(n);
  if (!host[0] || std::strlen(host) > MDNS_LABEL_MAXLEN) return -1;
  std::strcpy(own, host);
  if (mdns_resp_add_netif(n, own, kTtl) != ERR_OK) {
    // An empty name is what xnet_netif_hostname() reports as none, so a failed start must clear
    // it.
    own[0] = 0;
    return -1;
  }
  // Entered before the loop, because publish() takes the netif from this table.
  g_mdnsIfs[size_t(slot)] = n;
  for (xnet_mdns_service& s : g_services)
    if (s.active) publish(s, slot);
  return 0;
}

void mdnsRemoveNetif(netif* n) {
  const int slot = slotOfNetif(n);
  if (slot < 0) return;
  mdns_resp_remove_netif(n);  // its services go with it
  // The old slot numbers mean nothing once the responder has dropped the netif; -1 keeps a later
  // deregister from using them.
  for (xnet_mdns_service& s : g_services) s.slots[slot] = -1;
  g_mdnsIfs[size_t(slot)] = nullptr;
  netifHostName(n)[0] = 0;
}

void mdnsAddressChanged(netif* n) {
  if (slotOfNetif(n) >= 0) mdns_resp_announce(n);
}

// Clears the tables without calling the responder. Service pointers still held by the program then
// read as inactive.
void mdnsForget() {
  for (xnet_mdns_service& s : g_services) s = xnet_mdns_service{};
  g_mdnsIfs.fill(nullptr);
}

}  // namespace xnet

extern "C" {

xnet_mdns_service* xnet_mdns_register(unsigned txtLength, const uint8_t* txt, const char* instanceParameter,
                                      const char* serviceType, const char* subtype, int port) {
  std::string name;
  mdns_sd_proto proto;
  if (!xnet_running() || txtLength > XNET_MDNS_TXT_MAX || (txtLength && !txt) || !instanceParameter ||
      !::serviceType(serviceType, name, proto) || port <= 0 || port > 0xFFFF)
    return nullptr;
  xnet::CoreLock lock;
  for (xnet_mdns_service& s : g_services) {
    if (s.active) continue;
    s = xnet_mdns_service{};
    // A refused text leaves the record inactive, so the next registration can take it again.
    if (!copyText(s.instance_parameter, instanceParameter) || !copyText(s.service, serviceType) ||
        !copyText(s.subtype, subtype))
      return nullptr;
    if (txtLength) std::memcpy(s.txt, txt, txtLength);
    s.txt_length = txtLength;
    s.port = port;
    s.active = 1;
    // Slot 0 is a valid responder slot, so unpublished has to be marked with -1 before publish()
    // runs.
    for (signed char& slot : s.slots) slot = -1;
    for (size_t i = 0; i < g_mdnsIfs.size(); ++i)
      if (g_mdnsIfs[i]) publish(s, int(i));
    return &s;
  }
  return nullptr;
}

int xnet_mdns_set_txt_hook(xnet_mdns_service* service, xnet_mdns_txt_hook hook) {
  if (!service || !service->active) return -1;
  xnet::CoreLock lock;
  service->hook = hook;
  return 0;
}

// Null or an already inactive service counts as done, so repeating the call returns 0.
int xnet_mdns_deregister(xnet_mdns_service* service) {
  if (!service || !service->active) return 0;
  xnet::CoreLock lock;
  for (size_t i = 0; i < g_mdnsIfs.size(); ++i)
    if (g_mdnsIfs[i] && service->slots[i] >= 0) mdns_resp_del_service(g_mdnsIfs[i], service->slots[i]);
  service->active = 0;
  service->hook = nullptr;
  return 0;
}

}  // extern "C"
