/*
 * Translates between the C interface of the TCP/IP kit and the program's packets and network
 * interfaces. A record for each registered interface holds the kit's xnet_netif, whose owner field
 * leads the static kit callbacks back to the record and its adapter. Frames cross without a copy
 * of their payload: processPacket() puts a packet's memory under a kit buffer, and transmit()
 * takes the memory out of a kit buffer and sends it on as a packet. Kit events are renumbered and
 * passed on by niReport(). An interface has to be registered before it can be started.
 */
#include "network/tl/tcpip/adapter/TargetAdapter.h"

#include <cstring>
#include <stdexcept>

#include "network/common/util/FieldbusUtil.h"
#include "network/tl/tcpip/port/BufHelper.h"
#include "network/tl/tcpip/port/TcpipPort.h"
#include "xnet/xnet_dhcp.h"
#include "xnet/xnet_mdns.h"
#include "xnet/xnet_port.h"

// Lets the free functions and static callbacks log without an adapter object. It is null until a
// TargetAdapter is constructed, so logError() checks it.
std::shared_ptr<cc::syslog::ILogger> glExtLgger;

namespace fieldbus::tl::tcpip::adapter {

using ll::netpkt::NetPkt;
using ll::netpkt::NetPktPtr;
using ll::netpkt::NetPktStorage;

namespace {

constexpr uint32_t kEthHeader = 14;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr const char* kInstanceKey = "MDNS_INSTANCE_NAME";
// The options the DHCP client asks for; fillDhcpValues() reads 3, 42 and 54 back.
constexpr uint8_t kDhcpOptions[] = {3, 6, 42, 12, 81, 54};

// Wraps the parts of an outgoing frame the kit holds outside its buffer.
NetPktStorage& memorylessPool() {
  // Built on first use, possibly before a logger exists; the TargetAdapter constructor supplies
  // one afterwards. Buffer size 0 makes its 100 packets mere wrappers.
  static NetPktStorage pool(0, 100, "TargetAdapter:memoryless", nullptr, false);
  return pool;
}

// One callback serves the whole program, so registering another replaces it for the existing
// services too.
ITcpipStack::TxtCallback& txtCallback() {
  static ITcpipStack::TxtCallback callback;
  return callback;
}

void logError(const char* what) {
  if (glExtLgger) glExtLgger->log5() << what;
}

// No exception crosses into the kit: a callback that fails answers its failure value.
template <typename F, typename R>
R guarded(F&& body, R failure) {
  try {
    return body();
  } catch (const std::exception& e) {
    logError(e.what());
  } catch (...) {
    logError("unknown exception in a network interface callback");
  }
  return failure;
}

// The kit's numbers differ from NetworkInterfaceEvents in part: 6 to 9 move down by one, so 6
// becomes NIE_PHY_UP (5), while 12 and 13 keep their value and 14 becomes 11.
uint32_t event(int code) {
  switch (code) {
    case XNET_NIE_UP:
      return NIE_UP;
    case XNET_NIE_DOWN:
      return NIE_DOWN;
    case XNET_NIE_RESTARTED:
      return NIE_RESTARTED;
    case XNET_NIE_AUTOIP_UP:
      return NIE_AUTOIP_UP;
    case XNET_NIE_AUTOIP_DOWN:
      return NIE_AUTOIP_DOWN;
    case 6:
    case 7:
    case 8:
    case 9:
      return uint32_t(code - 1);
    case 10:
      return NIE_IPV6_LOCAL;
    case 11:
      return NIE_IPV6_GLOBAL;
    case 12:
    case 13:
      return uint32_t(code);
    case 14:
      return NIE_IPV6_GLOBAL_EXTENDED;
    case XNET_NIE_DHCP_OFFER_VALIDATION:
      return NIE_DHCP_OFFER_VALIDATION;
    default:
      return NIE_UNKNOWN;
  }
}

// What the DHCP client kept of the options it asked for (nothing without a client).
void fillDhcpValues(xnet_netif* ni, ActualParameters& a) {
  // A value is copied only when the option has the expected length; otherwise the field keeps what
  // the caller put there, such as the configured gateway in router. Eight bytes of option 42 are
  // two servers, four bytes one.
  uint8_t value[128];
  if (xnet_dhcp_option_read(ni, 3, value, 4) == 4) std::memcpy(&a.router, value, 4);
  const int ntp = xnet_dhcp_option_read(ni, 42, value, 8);
  if (ntp >= 4) std::memcpy(&a.ntpServers[0], value, 4);
  if (ntp >= 8) std::memcpy(&a.ntpServers[1], value + 4, 4);
  if (xnet_dhcp_option_read(ni, 54, value, 4) == 4) std::memcpy(&a.dhcpServerId, value, 4);
  char host[256], domain[256];
  if (xnet_dhcp_host_name(ni, host, sizeof host)) {
    // Replaces the name niReport() built from the configured host name.
    a.fqdn.clear();
    common::util::setFQDNHost(a.fqdn, host);
    if (xnet_dhcp_domain_name(ni, domain, sizeof domain)) common::util::setFQDNDomain(a.fqdn, domain);
  }
}

// Lets the program write the TXT record straight into the service's buffer. A returned length of 0
// leaves the old length in place, and a larger one is cut to the buffer size.
void txtHook(xnet_mdns_service* service, xnet_netif* ni) {
  guarded(
      [&] {
        const char* host = xnet_netif_hostname(ni);
        if (!host) return 0;
        ITcpipStack::TxtCallback& callback = txtCallback();
        // guarded() catches and logs this, so a missing callback leaves the record as it was.
        if (!callback) throw std::bad_function_call();
        const unsigned length = callback(gsl::span<uint8_t>(service->txt, XNET_MDNS_TXT_MAX), host);
        if (length) service->txt_length = length < XNET_MDNS_TXT_MAX ? length : XNET_MDNS_TXT_MAX;
        return 0;
      },
      0);
}

}  // namespace

TargetAdapter::TargetAdapter(std::shared_ptr<cc::syslog::ILogger> logger) : logger_(std::move(logger)) {
  xnet_port::setTcpipPortLog(logger_);
  xnet_port::setBufHelperLogger(logger_);
  memorylessPool().setLogger(logger_);
  glExtLgger = logger_;
}

TargetAdapter::~TargetAdapter() = default;

// Gives null for a negative or unknown index, which the methods taking an index rely on. The sign
// is tested first, because -1 cast to size_t would become a huge number.
TargetAdapter::Record* TargetAdapter::at(int index) const {
  if (index < 0 || size_t(index) >= records_.size()) return nullptr;
  return records_[size_t(index)].get();
}

TargetAdapter::Record* TargetAdapter::recordOf(xnet_netif* ni) {
  return ni ? static_cast<Record*>(ni->owner) : nullptr;
}

const xnet_netif* TargetAdapter::record(int index) const {
  const Record* r = at(index);
  return r ? &r->kit : nullptr;
}

// The callback receives the packet pools as void pointers to NetPktStorage, first the memoryless
// one, then those behind the kit's buffers. It must cast them back to exactly that type.
bool TargetAdapter::init(const std::string& host, PoolCallback callback) {
  xnet_port::kernelInit();
  if (netModule(XNET_MODULE_START, nullptr) != 0) return false;
  xnet_set_hostname(host.c_str());
  if (callback) {
    callback(&memorylessPool());
    xnet_port::bufHelperForEachPool([&](NetPktStorage& pool) { callback(&pool); });
  }
  return true;
}

bool TargetAdapter::deInit() {
  xnet_shutdown();
  return true;
}

// Records are held by pointer because the kit keeps the address of the xnet_netif inside; growth
// of the vector must not move it.
int TargetAdapter::registerNetworkInterface() {
  records_.push_back(std::make_unique<Record>());
  return int(records_.size()) - 1;
}

bool TargetAdapter::setHostName(const std::string& host) {
  return xnet_set_hostname(host.c_str()) == 0;
}

// Holds up to 255 characters, as the terminator is copied too. A longer text is refused and the
// field stays unchanged.
bool TargetAdapter::copyField(char (&field)[256], const std::string& text) {
  if (text.size() >= sizeof field) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

bool TargetAdapter::setDhcpClientId(int index, const std::string& id) {
  Record* r = at(index);
  return r && copyField(r->kit.dhcp_client_id, id);
}

bool TargetAdapter::setDomainName(int index, const std::string& domain) {
  Record* r = at(index);
  return r && copyField(r->kit.domain_name, domain);
}

// Fills the kit's structure from the parameters and adds the interface. It returns false for an
// unknown index or when the kit refuses the interface or its gateway.
bool TargetAdapter::startNetworkInterface(int index, INetworkAdapter* adapter, const RequestedParameters& p) {
  Record* r = at(index);
  if (!r) return false;
  r->gateway = p.ipv4Gateway;
  r->ipv6 = p.furtherIpv6;
  r->hardwareAddress = p.hardwareAddress;
  r->name = p.name;
  r->rawIpMode = p.rawIpMode;
  r->owner = this;
  // Removes what an earlier run left, such as the mDNS flags and the DHCP option count. It also
  // clears a client id or domain name set before, which is why the client id is copied in
  // afterwards.
  r->kit = xnet_netif{};
  setDhcpClientId(index, p.dhcpClientId);
  xnet_netif& k = r->kit;
  k.owner = r;
  k.transmit = niTransmit;
  k.broadcast = niBroadcast;
  k.openclose = niOpenClose;
  k.ioctl = niIoctl;
  k.report = niReport;
  // The structure was zeroed above, so the last byte stays a terminator even when the name is cut.
  std::strncpy(k.name, p.name.c_str(), sizeof k.name - 1);

  // Modes 1 and 4 both use the static address; they differ below, where only mode 1 gets a default
  // route.
  if (p.ipv4Mode == 1 || p.ipv4Mode == 4) {
    k.ip_addr = p.ipv4Address;
    k.netmask = p.ipv4Netmask;
    k.flags = XNET_NIF_STATIC;
    // Replaces the static flag entirely, whereas the auto IP flag is added later and therefore
    // survives an override.
    if (p.kitFlagsOverride) k.flags = p.kitFlagsOverride;
  } else if (p.ipv4Mode == 3) {
    k.flags = XNET_NIF_DHCP;
    for (uint8_t option : kDhcpOptions) k.dhcp_options[k.dhcp_option_count++] = option;
  } else {
    k.flags = 0;
  }
  // The kit has no IPv6; a static address is kept in the parameter store for the interface.
  if (p.ipv6Mode == 1) xnet_port::NvWrite(p.name.c_str(), p.staticIpv6.data(), xnet_port::kNvAddress6);

  k.mtu = 1500;
  k.hwaddr_len = 6;
  std::memcpy(k.hwaddr, r->hardwareAddress.data(), 6);
  k.type = p.rawIpMode ? XNET_IFT_RAWIP : XNET_IFT_ETHERNET;
  if (p.rawIpMode) k.peer_addr = p.peerAddress;
  if (p.autoIpEnable) k.flags |= XNET_NIF_AUTOIP;
  // Set before the interface is added, so that callbacks made during xnet_netif_add() can reach
  // the adapter.
  r->adapter = adapter;

  if (xnet_netif_add(&k) != 0) {
    r->adapter = nullptr;
    if (logger_) logger_->log5() << "Failed to add " << p.name << " network interface to stack";
    return false;
  }
  // An interface that starts with address 0, using auto IP alone, skips the route. If the route
  // fails, the interface just added is removed again.
  if (p.ipv4Mode == 1 && p.ipv4Address != 0 && p.ipv4Gateway != 0 && xnet_route_add_default(p.ipv4Gateway, &k) != 0) {
    stopNetworkInterface(index);
    if (logger_) logger_->log5() << p.name << ": Failed to set gateway";
    return false;
  }
  return true;
}

// An unknown index counts as stopped. The adapter is detached before the result is judged, so
// later kit callbacks do not reach it even when the removal failed and this throws.
int TargetAdapter::stopNetworkInterface(int index) {
  Record* r = at(index);
  if (!r) return 0;
  // Without a gateway the route is looked up by the interface's own address.
  if (r->kit.ip_addr) xnet_route_delete(r->gateway ? r->gateway : r->kit.ip_addr, &r->kit);
  const int removed = xnet_netif_remove(&r->kit);
  r->adapter = nullptr;
  if (removed != 0) throw std::runtime_error("Failed to remove network interface from stack");
  return 0;
}

// Starts the mDNS module once per address kind; a repeated call finds the flag set and returns
// true. niReport() clears the flag when that address goes down, so mDNS can be started again. Raw
// IP interfaces and other modes do nothing and return true.
bool TargetAdapter::enableMdns(int index, int mode, const RequestedParameters&) {
  Record* r = at(index);
  if (!r) return false;
  if (r->rawIpMode) return true;
  lock();
  uint8_t* flag = mode == 0 ? &r->kit.mdns_static : mode == 1 ? &r->kit.mdns_autoip : nullptr;
  bool ok = true;
  if (flag && !*flag) {
    *flag = 1;
    ok = netModule(XNET_MODULE_MDNS, &r->kit) == 0;
  }
  unlock();
  return ok;
}

void TargetAdapter::clearIpAddress(int index) {
  if (Record* r = at(index)) {
    r->kit.ip_addr = 0;
    r->kit.flags &= ~XNET_NIF_ADDR_VALID;
  }
}

void TargetAdapter::restartDhcp(int index) {
  Record* r = at(index);
  if (!r) return;
  lock();
  xnet_dhcp_restart(&r->kit);
  unlock();
}

// Stop and start share one locked section, so no other holder of the lock sees the interface in
// between.
void TargetAdapter::restartAutoIp(int index) {
  Record* r = at(index);
  if (!r) return;
  lock();
  xnet_autoip_stop(&r->kit);
  xnet_autoip_start(&r->kit);
  unlock();
}

void TargetAdapter::dhcpOfferVerdict(int index, int verdict) {
  Record* r = at(index);
  if (!r) return;
  lock();
  xnet_dhcp_offer_verdict(&r->kit, verdict);
  unlock();
}

void TargetAdapter::lock() {
  xnet_lock();
}
void TargetAdapter::unlock() {
  xnet_unlock();
}

// The kit gets the name of a stored parameter instead of the instance text, so the text must be
// written before registering. The single key means that a later call overwrites the stored name.
// An empty subtype is passed as null.
void* TargetAdapter::mdnsStart(gsl::span<const uint8_t> txt, const std::string& instance, const std::string& service,
                               const std::string& subtype, int port) {
  xnet_port::NvWrite(kInstanceKey, instance.c_str(), xnet_port::kNvText);
  return xnet_mdns_register(txt.data() ? unsigned(txt.size()) : 0u, txt.data(), kInstanceKey, service.c_str(),
                            subtype.empty() ? nullptr : subtype.c_str(), port);
}

void TargetAdapter::mdnsRegisterCallback(void* service, TxtCallback callback) {
  // Stored before the hook is installed, so the hook finds it in place.
  txtCallback() = std::move(callback);
  xnet_mdns_set_txt_hook(static_cast<xnet_mdns_service*>(service), txtHook);
}

void TargetAdapter::mdnsStop(void* service) {
  xnet_mdns_deregister(static_cast<xnet_mdns_service*>(service));
}

// Passes a received frame to the kit by exchanging the memory under a kit buffer. On early
// failures the caller still owns the packet; once it has been parked, the kit buffer refers to it
// through its handle.
bool TargetAdapter::processPacket(int index, NetPktPtr& packet) {
  Record* r = at(index);
  if (!r || !packet) return false;
  // Fewer than 14 bytes cannot hold an Ethernet header. The frame is counted as an error and
  // reported as handled, but the packet stays with the caller.
  if (packet->size() <= 13) {
    ++r->kit.rx_errors;
    return true;
  }
  const uint32_t capacity = packet->capacity();
  xnet_netbuf* buf = xnet_netbuf_get(capacity);
  if (!buf) return false;
  // The packet's block will stand in for the buffer's own, so both must have the same size.
  // Receive pools therefore use a size from netbufSizeClass().
  if (buf->size != capacity) {
    xnet_netbuf_free(buf);
    if (logger_) logger_->log5() << "Packet capacity error: " << capacity << ". Should be netbufs S/M/L size";
    return false;
  }
  // Read now, because parking moves the packet away.
  uint8_t* const data = packet->data();
  const uint32_t size = packet->size();
  const uint16_t header = packet->headerLength();
  const uint16_t type = r->rawIpMode ? kEtherTypeIpv4 : packet->etherType();
  // Gives up the buffer's own block, whose place the packet's block takes below.
  xnet_port::bufHelperRelease(buf);
  void* handle = xnet_port::bufHelperPark(std::move(packet));
  if (!handle) {
    // The store is full: the packet is back in its pool; the buffer gets a block of its own again.
    xnet_netbuf_free(buf);
    return false;
  }
  buf->handle = handle;
  // Marks a block without the helper's header in front; transmit() uses this to compute the
  // block's capacity.
  buf->helper_block = 0;
  buf->data = data;
  buf->length = size;
  buf->protocol = type;
  buf->netif = &r->kit;
  // The kit sees the frame without its link header: 60 bytes with a 14-byte header give a payload
  // of 46, starting at data + 14.
  buf->payload_length = size - header;
  buf->start = data + header;
  buf->flags = XNET_NB_RECEIVED;
  // The kit takes the buffer over here, so it is not touched afterwards.
  xnet_input(buf);
  return true;
}

// Adds the Ethernet header and sends the buffer's memory to the adapter as a packet chain. The
// exceptions raised here come before the buffer is given up, because niTransmit() frees it when it
// catches one. Later failures drop the frame and return normally.
void TargetAdapter::transmit(Record& record, xnet_netbuf* buf, const uint8_t* destination) {
  if (!buf->handle) throw std::runtime_error("Trying to transmit empty packet");
  const uint32_t capacity = buf->size + (buf->helper_block ? xnet_port::kBufHelperHeader : 0);
  buf->flags |= XNET_NB_SENDING;
  uint8_t group[6];
  if (!destination) {
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&buf->dest_ip);
    group[0] = 0x01, group[1] = 0x00, group[2] = 0x5e, group[3] = ip[1] & 0x7f, group[4] = ip[2], group[5] = ip[3];
    destination = group;
  }
  // The header is written in front of the payload, so 14 bytes must be free there.
  if (!buf->start || buf->start < buf->data + kEthHeader) throw std::invalid_argument("Invalid buffer for transmit");
  // Start and length move together: a payload of 100 bytes becomes a frame of 114.
  buf->start -= kEthHeader;
  buf->payload_length += kEthHeader;
  buf->length = buf->payload_length;
  std::memcpy(buf->start, destination, 6);
  std::memcpy(buf->start + 6, record.hardwareAddress.data(), 6);
  buf->start[12] = uint8_t(buf->protocol >> 8);
  buf->start[13] = uint8_t(buf->protocol);

  // Copied out because the buffer gets another block and is then freed, while the frame is still
  // to be built from these values.
  void* const old = buf->handle;
  uint8_t* const start = buf->start;
  const uint32_t length = buf->length;
  const unsigned extras = buf->extra_count < XNET_NB_EXTRA_MAX ? buf->extra_count : XNET_NB_EXTRA_MAX;
  xnet_netbuf_segment extra[XNET_NB_EXTRA_MAX];
  uint32_t extraBytes = 0;
  for (unsigned i = 0; i < extras; ++i) extraBytes += (extra[i] = buf->extra[i]).length;
  // The departing block leaves with the frame; the buffer takes a fresh one of its class.
  if (!xnet_port::bufHelperAttach(capacity, buf, nullptr)) {
    // No fresh block was available. With its old handle back, the buffer is freed together with
    // its own memory, and the frame is dropped.
    buf->handle = old;
    xnet_netbuf_free(buf);
    return;
  }
  xnet_netbuf_free(buf);
  NetPktPtr frame = xnet_port::taskConvertHandleToNetPkt(old);
  // The length covers the extra segments too, so the first packet gets the remainder: 1014 bytes
  // with 800 in extras leave 214.
  if (!frame || extraBytes > length || !frame->assignFrame(start, length - extraBytes, 0, NetPkt::kNoTag)) return;
  // Points to the link where the next segment goes, so segments are appended in order without
  // walking the chain.
  NetPktPtr* tail = &frame->chained();
  for (unsigned i = 0; i < extras; ++i) {
    NetPktPtr segment = memorylessPool().allocate(extra[i].data, extra[i].length, 0, NetPkt::kNoTag);
    // Leaving here destroys the frame and the segments chained so far, which returns them to their
    // pools; no partial frame is sent.
    if (!segment) return;
    segment->setFragmentFlags(i + 1 == extras ? NetPkt::kFragmentLast : NetPkt::kFragmentMiddle);
    *tail = std::move(segment);
    tail = &(*tail)->chained();
  }
  // A frame without extras keeps its flags; with two extras the chain reads first, middle, last.
  if (extras) frame->setFragmentFlags(NetPkt::kFragmentFirst);
  if (record.adapter) record.adapter->transmit(std::move(frame));
}

// Takes over the buffer whatever the result: it is freed here on -1 and consumed by transmit() on
// 0. A 0 does not tell whether the adapter could send the frame.
int TargetAdapter::niTransmit(xnet_netif* ni, xnet_netbuf* buf, const uint8_t* destination) {
  Record* r = recordOf(ni);
  if (!r || !r->adapter) {
    xnet_netbuf_free(buf);
    return -1;
  }
  try {
    r->owner->transmit(*r, buf, destination);
    return 0;
  } catch (const std::exception& e) {
    // Only a buffer that was refused before it left throws; it goes back to the kit.
    logError(e.what());
    xnet_netbuf_free(buf);
    return -1;
  }
}

int TargetAdapter::niBroadcast(xnet_netif* ni, xnet_netbuf* buf) {
  static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return niTransmit(ni, buf, kBroadcast);
}

void TargetAdapter::niOpenClose(xnet_netif*, int) {}

// Join and leave commands go to the adapter with the number cast directly, so the kit's numbers
// must match NetworkInterfaceControl. Commands 4 to 36 are declined silently; others are logged
// through guarded() before -1 is returned.
int TargetAdapter::niIoctl(xnet_netif* ni, int command, void* argument) {
  return guarded(
      [&] {
        Record* r = recordOf(ni);
        if (!r || !r->adapter) return -1;
        if (command == XNET_NIO_JOIN4 || command == XNET_NIO_LEAVE4 || command == 2 || command == 3)
          return r->adapter->interfaceControl(NetworkInterfaceControl(command), argument);
        if (command >= 4 && command <= 36) return -1;
        throw std::invalid_argument("Unknown network interface ioctl command");
      },
      -1);
}

// Collects the interface's current values and passes them with the translated event to the
// adapter. The configured gateway goes in first, so that a router learned by DHCP can replace it.
void TargetAdapter::niReport(xnet_netif* ni, int code, uint32_t arg1, uint32_t arg2) {
  guarded(
      [&] {
        Record* r = recordOf(ni);
        if (!r) return 0;
        const uint32_t e = event(code);
        ActualParameters a;
        a.ipv4Address = ni->ip_addr;
        a.ipv4Netmask = ni->netmask;
        a.router = r->gateway;
        a.peerAddress = ni->peer_addr;
        // Cleared before the adapter hears of the event, so an mDNS start that follows is not
        // taken for a repeat.
        if (e == NIE_DOWN) r->kit.mdns_static = 0;
        if (e == NIE_AUTOIP_DOWN) r->kit.mdns_autoip = 0;
        if (e == NIE_AUTOIP_UP) a.autoIpAddress = arg1;
        // The offered address and mask arrive as arguments; they replace the interface's present
        // ones in the report.
        if (e == NIE_DHCP_OFFER_VALIDATION) {
          a.ipv4Address = arg1;
          a.ipv4Netmask = arg2;
        }
        const char* host = xnet_hostname();
        common::util::setFQDNHost(a.fqdn, host ? host : "");
        common::util::setFQDNDomain(a.fqdn, ni->domain_name);
        if (e == NIE_UP || e == NIE_DHCP_OFFER_VALIDATION) fillDhcpValues(ni, a);
        if (r->adapter) r->adapter->updateNetworkInterfaceEvents(e, a);
        return 0;
      },
      0);
}

// A null interface is an error and throws, while an interface without a record or a running
// adapter gives null.
INetworkAdapter* TargetAdapter::getNetworkAdapter(xnet_netif* ni) {
  if (!ni) throw std::invalid_argument("No Network interface found");
  Record* r = recordOf(ni);
  return r ? r->adapter : nullptr;
}

// Prints one tab-separated row per buffer class, with the lowest free count and the highest use in
// brackets, then the socket totals. Free sockets are the fixed maximum less those in use.
void TargetAdapter::printBufferStatistics(cal::cpudriver::ExitInfoPrinter& printer) {
  printer.printString("Display buffer use statistics");
  printer.printNewLine();
  printer.printString("BufferName\tSize\tFree(min)\tIn Use(max)");
  printer.printNewLine();
  const struct {
    const char* name;
    uint32_t size;
  } classes[] = {{"small", XNET_NETBUF_SMALL}, {"medium", XNET_NETBUF_MEDIUM}, {"large", XNET_NETBUF_LARGE}};
  for (const auto& c : classes) {
    xnet_netbuf_stats s;
    xnet_netbuf_statistics(c.size, &s);
    printer.printChar('\t');
    printer.printString(c.name);
    printer.printChar('\t');
    printer.printInt(int32_t(c.size));
    printer.printChar('\t');
    printer.printInt(int32_t(s.free_now));
    printer.printChar('(');
    printer.printInt(int32_t(s.free_min));
    printer.printString(")\t");
    printer.printInt(int32_t(s.in_use));
    printer.printChar('(');
    printer.printInt(int32_t(s.in_use_max));
    printer.printChar(')');
    printer.printNewLine();
  }
  const int used = xnet_sockets_in_use();
  printer.printString("Socket usage: total: ");
  printer.printInt(XNET_MAX_SOCKETS);
  printer.printString(", free: ");
  printer.printInt(XNET_MAX_SOCKETS - used);
  printer.printString(", in use: ");
  printer.printInt(used);
  printer.printNewLine();
}

}  // namespace fieldbus::tl::tcpip::adapter
