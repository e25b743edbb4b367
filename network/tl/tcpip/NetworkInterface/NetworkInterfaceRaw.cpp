#include "network/tl/tcpip/NetworkInterface/NetworkInterfaceRaw.h"

#include <cstring>
#include <stdexcept>

#include "network/common/util/FieldbusUtil.h"
#include "network/common/util/IpAddress.h"
#include "network/tl/tcpip/port/BufHelper.h"

namespace fieldbus::tl::tcpip::NetworkInterface {

using ll::netpkt::NetPkt;
using ll::netpkt::NetPktPtr;

namespace {

// Sizes both the receive pool and the store of parked packets. Frames the stack sends are parked
// in that store too, so push() can fail while the pool still has packets.
constexpr unsigned kPackets = 256;
// Bounds one lookForMagicPkt() call, so steady traffic cannot keep the caller in its loop.
constexpr unsigned kLookLimit = 64;
constexpr uint8_t kGroupMac[6] = {0x01, 0x00, 0x5E, 0x01, 0x01, 0x19};
constexpr uint8_t kGroupIp[4] = {239, 1, 1, 25};
constexpr char kAck[] = "BOOTACK!";

// The announcement's fields in order: their sizes (the payload follows).
constexpr uint8_t kFieldSizes[] = {6, 6, 2, 1, 1, 2, 2, 2, 1, 1, 2, 4, 4, 2, 2, 2, 2};
// The enumerators index kFieldSizes, so both lists must keep the same order. Payload has no size
// of its own; its value, 17, is the number of sizes.
enum Field {
  DstMac,
  SrcMac,
  EtherType,
  VersionIhl,
  Tos,
  TotalLength,
  Ident,
  Fragment,
  Ttl,
  Protocol,
  Checksum,
  SrcIp,
  DstIp,
  SrcPort,
  DstPort,
  UdpLength,
  UdpChecksum,
  Payload
};

// Adds up the sizes of the fields before f. EtherType is at 6 + 6 = 12, and DstIp at 30.
constexpr std::size_t offsetOf(Field f) {
  std::size_t at = 0;
  for (int i = 0; i < f; ++i) at += kFieldSizes[i];
  return at;
}
static_assert(offsetOf(Payload) == 42, "the payload follows the UDP header");

// Writes the high byte first, as network headers need it, so 0x0800 becomes 08 00. Working
// bytewise also avoids alignment demands on odd offsets.
void put16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v >> 8);
  at[1] = uint8_t(v);
}
uint16_t get16(const uint8_t* at) {
  return uint16_t(at[0] << 8 | at[1]);
}

}  // namespace

// The callbacks given to the link capture this, so the object has to stay where it was built while
// the link can call them. The rest fills in the constant part of the announcement; the array
// starts zeroed, so fields not set here remain 0, and initializeEthLink() adds what depends on the
// MAC address.
NetworkInterfaceRaw::NetworkInterfaceRaw(const std::string& name, std::shared_ptr<cal::IEthLink> link, PhyLinkPtr phy,
                                         std::shared_ptr<cc::syslog::ILogger> logger, adapter::ITcpipStack& stack)
    : stack_(stack),
      logger_(std::move(logger)),
      link_(std::move(link)),
      phy_(std::move(phy)),
      pool_(xnet_port::netbufSizeClass(1536), kPackets, "NetowkrInterfaceRaw", logger_, true),
      parkedPackets_(kPackets) {
  requested_.name = name;
  requested_.kitByte = 255;
  if (!logger_) throw std::invalid_argument("NetworkInterfaceRaw: logger param is null");
  link_->configureMemoryCallbacks([this](void*& h, uint8_t*& d) { return allocate(h, d); },
                                  [this](void* h) { deallocate(h); });
  interfaceIndex_ = stack_.registerNetworkInterface();
  uint8_t* f = bootAnnouncement_.data();
  std::memcpy(f + offsetOf(DstMac), kGroupMac, 6);
  put16(f + offsetOf(EtherType), 0x0800);
  f[offsetOf(VersionIhl)] = 0x45;
  // 20 bytes of IPv4 header, 8 of UDP header and 5 of payload; with the 14-byte Ethernet header
  // that makes the 47 of kAnnouncementSize. A longer text changes this, the UDP length and the
  // array size.
  put16(f + offsetOf(TotalLength), 33);
  put16(f + offsetOf(Ident), 0xD7A8);
  f[offsetOf(Ttl)] = 64;
  f[offsetOf(Protocol)] = 17;
  // The source is a link-local address, 169.254.x.y, whose last two octets come from the MAC
  // address later.
  f[offsetOf(SrcIp)] = 169;
  f[offsetOf(SrcIp) + 1] = 254;
  std::memcpy(f + offsetOf(DstIp), kGroupIp, 4);
  put16(f + offsetOf(SrcPort), kBootPort);
  put16(f + offsetOf(DstPort), kBootPort);
  // UDP counts its own 8-byte header along with the 5 bytes of text.
  put16(f + offsetOf(UdpLength), 13);
  std::memcpy(f + offsetOf(Payload), "BOOT!", 5);
}

NetworkInterfaceRaw::~NetworkInterfaceRaw() {
  stop();
  // The link is shared and may outlive this interface and its packet store.
  link_->configureMemoryCallbacks(nullptr, nullptr);
}

// Supplies the link with one receive buffer and returns how many it got, 1 or 0. It gives 0 when
// the pool is empty or the packet cannot be parked. The data pointer is read before the push
// because the move empties packet.
unsigned NetworkInterfaceRaw::allocate(void*& handle, uint8_t*& data) {
  NetPktPtr packet = pool_.allocate(0, NetPkt::kNoTag);
  if (!packet) return 0;
  data = packet->data();
  handle = parkedPackets_.push(std::move(packet));
  return handle ? 1 : 0;
}

// The popped owner is a temporary, so the packet returns to its pool at the end of the statement.
void NetworkInterfaceRaw::deallocate(void* handle) {
  parkedPackets_.pop(handle);
}

// Returns false in every case, so a caller can log and leave in one statement.
bool NetworkInterfaceRaw::fail(const char* what) const {
  logger_->log5() << requested_.name << what;
  return false;
}

bool NetworkInterfaceRaw::initializeEthLink(cal::eth::eth_addr mac) {
  using cal::eth::keys::parameter;
  mac_ = mac;
  std::memcpy(bootAnnouncement_.data() + offsetOf(SrcMac), mac.data(), 6);
  bootAnnouncement_[offsetOf(SrcIp) + 2] = mac[4];
  bootAnnouncement_[offsetOf(SrcIp) + 3] = mac[5];
  if (!link_->setParameter(cal::eth::keys::linkSpeed, 100))
    return fail(": Failed to configure eth link-operating speed");
  if (!link_->setParameter(cal::eth::keys::fullDuplex, 1)) fail(": Failed to configure eth link-duplex");
  int high = 0, low = 0;
  cal::eth::macToParameters(mac, high, low);
  if (!link_->setParameter(cal::eth::keys::macHigh, high))
    return fail(": Failed to configure eth link-mac address high");
  if (!link_->setParameter(cal::eth::keys::macLow, low)) return fail(": Failed to configure eth link-mac address low");
  if (!link_->open()) return fail(": Failed to open eth link");
  ethLinkOpen_ = true;
  // The open link holds buffers of the packet store: a failure from here on closes it again.
  uint32_t group;
  std::memcpy(&group, kGroupIp, 4);
  const auto abandon = [this](const char* what) {
    fail(what);
    stop();
    return false;
  };
  if (!phy_->open()) return abandon(": Failed to open phy link");
  if (!phy_->setParameter(cal::phy::keys::init, 0)) return abandon(": Failed to initialise phy link");
  if (!phy_->setParameter(cal::phy::keys::mdix, 0) || !phy_->setParameter(cal::phy::keys::advertisement, 60) ||
      !phy_->setParameter(cal::phy::keys::linkMode, 1))
    return abandon(": Failed to configure phy link");
  if (!controlIpv4MulticastGroup(group, true)) return abandon(": Failed to enable Multicast packet receiving");
  if (!link_->setParameter(cal::eth::keys::servicePortPhyEnable, 1))
    return abandon(": Failed to enable service port PHY");
  return true;
}

bool NetworkInterfaceRaw::controlIpv4MulticastGroup(unsigned long group, bool join) {
  uint8_t ip[4];
  // Where unsigned long has eight bytes, copying four of them directly would depend on the byte
  // order; narrowing first picks the right ones.
  const uint32_t word = uint32_t(group);
  std::memcpy(ip, &word, 4);
  const cal::eth::eth_addr mac{0x01, 0x00, 0x5E, uint8_t(ip[1] & 0x7F), ip[2], ip[3]};
  if (join ? link_->enableMulticastGroup(mac) : link_->disableMulticastGroup(mac)) return true;
  logger_->log5() << (join ? "enableMulticastGroup() failed" : "disableMulticastGroup() failed");
  return false;
}

// The argument points to the four address bytes in network order. The IPv6 group commands, and a
// join or leave without an argument, end in the log and -1.
int NetworkInterfaceRaw::interfaceControl(adapter::NetworkInterfaceControl command, const void* argument) {
  using adapter::NetworkInterfaceControl;
  if ((command == NetworkInterfaceControl::JoinIpv4Group || command == NetworkInterfaceControl::LeaveIpv4Group) &&
      argument) {
    uint32_t group;
    std::memcpy(&group, argument, 4);
    return controlIpv4MulticastGroup(group, command == NetworkInterfaceControl::JoinIpv4Group) ? 0 : -1;
  }
  logger_->log4() << requested_.name << ": invalid network interface control cmd";
  return -1;
}

// Returns 1 when this call started the interface, and 0 both when it failed and when the interface
// was already running.
int NetworkInterfaceRaw::start(const facade::TcpIpStack::SNetworkInterfaceConfig& config) {
  using common::util::FieldbusUtil;
  using common::util::IpAddress;
  using common::util::IpNetAddress;
  if (started_) return 0;
  requested_.ipv4Mode = 1;
  requested_.autoIpEnable = true;
  requested_.hardwareAddress = mac_;
  requested_.ipv4Address = requested_.ipv4Netmask = requested_.ipv4Gateway = 0;
  // The words hold the address in network order, first octet in the lowest byte.
  const std::string address = FieldbusUtil::toIpString(config.ipv4Address, true);
  const std::string mask = FieldbusUtil::toIpString(config.ipv4Netmask, true);
  if (common::util::isValidIpV4string(address) && common::util::isValidIpV4string(mask)) {
    const IpNetAddress net{IpAddress(address), IpAddress(mask)};
    if (net.isValid() && !net.isNetworkAddress() && !net.hasFullMask() && !net.isBroadcastAddress()) {
      requested_.ipv4Address = config.ipv4Address;
      requested_.ipv4Netmask = config.ipv4Netmask;
      requested_.ipv4Gateway = config.ipv4Gateway;
    } else {
      logger_->log5() << requested_.name << ": Not all combinations of IP and NetMask are forming a valid combination";
    }
  }
  // The stack may report the interface up during this call. As startPending_ is still true then,
  // the event is just remembered in upDeferred_, and mDNS is enabled once the start has succeeded.
  const bool ok = stack_.startNetworkInterface(interfaceIndex_, this, requested_);
  if (!ok) {
    logger_->log5() << requested_.name << ": Failed to start the NetworkInterface";
    return 0;
  }
  if (upDeferred_) enableMdnsOnce();
  // From here on an up event enables mDNS directly.
  startPending_ = false;
  logger_->log2() << "NetworkInterfaceRaw started successfully";
  started_ = true;
  return ok ? 1 : 0;
}

// Mode 0 covers the static address and mode 1 the auto IP address. The call stands left of the ||
// so that a success of the first does not skip the second. If neither succeeds the flag stays
// false, and a later up event tries again.
void NetworkInterfaceRaw::enableMdnsOnce() {
  if (mdnsEnabled_) return;
  bool any = false;
  if (requested_.ipv4Address != 0) any = stack_.enableMdns(interfaceIndex_, 0, requested_) || any;
  if (requested_.autoIpEnable) any = stack_.enableMdns(interfaceIndex_, 1, requested_) || any;
  if (any) mdnsEnabled_ = true;
}

// The table is indexed by the event number, so its 13 rows must follow NIE_UP (0) to
// NIE_IPV6_GLOBAL_DOWN (12). Higher numbers are logged as undefined.
void NetworkInterfaceRaw::updateNetworkInterfaceEvents(uint32_t events, const adapter::ActualParameters&) {
  static const struct {
    const char* text;
    int level;
  } kTexts[] = {{": Network interface is up", 4},
                {": Network interface is down", 2},
                {": Network interface has restarted", 4},
                {": Network interface up: Auto ip acquired, ACD started", 4},
                {": Network interface auto ip is down", 2},
                {": Network interface PHY is up", 4},
                {": Network interface PHY is down", 4},
                {": Network interface Administrative is down", 4},
                {": Duplicate IP address", 4},
                {": Local IPV6 address", 4},
                {": Global IPV6 address", 4},
                {": Global IPv6 extended address", 4},
                {": Global IPV6 address down", 4}};
  if (events < sizeof kTexts / sizeof kTexts[0]) {
    logger_->logAt(cc::syslog::Level(kTexts[events].level)) << requested_.name << kTexts[events].text;
  } else {
    logger_->log5() << requested_.name << ": undefined NetworkInterface event " << events;
  }
  if (events == adapter::NIE_AUTOIP_UP) logger_->log4() << requested_.name << kTexts[0].text;
  if (events == adapter::NIE_UP || events == adapter::NIE_AUTOIP_UP) {
    if (startPending_)
      upDeferred_ = true;
    else
      enableMdnsOnce();
  }
}

// Hands up to count received frames to the stack. It ends early when the link has no more, reports
// an error, or the stack refuses a packet.
void NetworkInterfaceRaw::poll(unsigned char count) {
  for (unsigned handled = 0; handled < count;) {
    void* handle = nullptr;
    uint8_t* data = nullptr;
    cal::eth::PortNumber port = 0;
    uint32_t length = 0;
    const int got = link_->receive(handle, data, port, length);
    if (got < 0) {
      logger_->log5() << requested_.name << ":" << handled << ": Link returned error";
      return;
    }
    if (got == 0) return;
    // Takes ownership back from the store. A packet the stack leaves behind returns to the pool at
    // the end of this pass.
    NetPktPtr packet = parkedPackets_.pop(handle);
    if (!packet) continue;
    packet->assignFrame(data, uint32_t(got), port, NetPkt::kNoTag);
    // processPacket() does not lock for itself, so the caller holds the stack's lock around it.
    stack_.lock();
    const bool processed = stack_.processPacket(interfaceIndex_, packet);
    ++handled;
    if (!processed) logger_->log5() << requested_.name << ": packet processing failed, num of frames: " << handled;
    stack_.unlock();
    if (!processed) return;
  }
}

// Popping a handle releases the sent packet to its pool. The second loop condition keeps the index
// inside the array if the link reports a larger number than fits.
void NetworkInterfaceRaw::processSent() {
  const uint32_t n = link_->processSent(sentPackets_);
  for (uint32_t i = 0; i < n && i < sentPackets_.size(); ++i) {
    if (!parkedPackets_.pop(sentPackets_[i].handle)) logger_->log5() << "NetPktPtr was null!";
  }
}

// Queues the packets of a chain one by one. False means that the chain was empty or a packet was
// not queued; packets queued before the failure stay with the link. Sent packets are collected
// first, which frees room in the store.
bool NetworkInterfaceRaw::transmitPacket(NetPktPtr chain) {
  processSent();
  bool any = false;
  while (chain) {
    // The rest is detached first, because parking hands over this packet, and with it whatever is
    // still chained to it. The fields below are read early for the same reason.
    NetPktPtr rest = std::move(chain->chained());
    uint8_t* const data = chain->data();
    const uint32_t size = chain->size();
    const uint8_t flags = chain->fragmentFlags();
    const cal::eth::PortNumber port = chain->port();
    const uint8_t tag = chain->tag();
    void* handle = parkedPackets_.push(std::move(chain));
    if (!handle) return false;  // the packet went back to its pool; the rest goes with rest
    uint32_t count = 0;
    if (!link_->transmit(handle, data, size, &count, flags, port, tag, 0)) {
      // The link did not take the buffer, so it will not report it as sent; the packet has to be
      // released here.
      parkedPackets_.pop(handle);
      return false;
    }
    any = true;
    chain = std::move(rest);
  }
  return any;
}

int NetworkInterfaceRaw::transmit(NetPktPtr packet) {
  if (transmitPacket(std::move(packet))) return 1;
  logger_->log4() << requested_.name << "Packet processing failed";
  return 0;
}

// Sends the prepared announcement along the same path as the stack's frames. The MAC address in it
// comes from initializeEthLink().
int NetworkInterfaceRaw::requestMagicPacket() {
  NetPktPtr packet = pool_.allocate(0, NetPkt::kNoTag);
  if (!packet) {
    logger_->log5() << "requestMagicPacket !outputPkt";
    return 0;
  }
  std::memcpy(packet->data(), bootAnnouncement_.data(), kAnnouncementSize);
  packet->setPacketSize(kAnnouncementSize, 14);
  if (!transmitPacket(std::move(packet))) {
    logger_->log5() << "Not able to send the data";
    return 0;
  }
  return 1;
}

// The shortest accepted frame has 42 + 8 = 50 bytes, and the UDP length must cover 8 header and 8
// text bytes. The fixed offsets suit an IPv4 header without options.
bool NetworkInterfaceRaw::isBootAck(const uint8_t* f, uint32_t length) {
  // Short frames cannot hold the payload; nothing beyond the fields below is examined.
  if (length < offsetOf(Payload) + 8) return false;
  return std::memcmp(f + offsetOf(DstMac), kGroupMac, 6) == 0 && get16(f + offsetOf(EtherType)) == 0x0800 &&
         f[offsetOf(DstIp)] >= 224 && f[offsetOf(DstIp)] <= 239 && f[offsetOf(Protocol)] == 17 &&
         get16(f + offsetOf(UdpLength)) >= 16 && get16(f + offsetOf(DstPort)) == kBootPort &&
         get16(f + offsetOf(SrcPort)) == kBootPort && std::memcmp(f + offsetOf(Payload), kAck, 8) == 0;
}

// Reads straight from the link and drops frames that are not the answer, so it takes traffic away
// from a running stack. It does not wait: an empty link ends the search with false, and the caller
// has to ask again.
bool NetworkInterfaceRaw::lookForMagicPkt() {
  for (unsigned i = 0; i < kLookLimit; ++i) {
    void* handle = nullptr;
    uint8_t* data = nullptr;
    cal::eth::PortNumber port = 0;
    uint32_t length = 0;
    const int got = link_->receive(handle, data, port, length);
    // Keeps the buffer alive while isBootAck() reads data, which points into it.
    NetPktPtr packet = parkedPackets_.pop(handle);
    if (got <= 0 || !packet) return false;
    if (isBootAck(data, uint32_t(got))) return true;
  }
  return false;
}

// Can be called repeatedly, since each half runs only when its flag is set. The stack lets go of
// the interface before the link beneath it closes.
void NetworkInterfaceRaw::stop() {
  logger_->log2() << "NetworkInterfaceRaw::stopNetworkInterface() called";
  if (started_) {
    try {
      // This can throw when the removal fails. The exception is caught because the destructor also
      // comes through here.
      stack_.stopNetworkInterface(interfaceIndex_);
    } catch (const std::exception& e) {
      logger_->log5() << requested_.name << ": " << e.what();
    }
    // Puts the flags back to their initial values, so the next start() defers an early up event
    // again.
    started_ = false;
    mdnsEnabled_ = false;
    startPending_ = true;
    upDeferred_ = false;
  }
  if (ethLinkOpen_) {
    if (!link_->close()) logger_->log2() << "Failed to close EthLink";
    phy_->close();
    ethLinkOpen_ = false;
  }
}

}  // namespace fieldbus::tl::tcpip::NetworkInterface
