// The system's one network interface: the Ethernet and PHY links joined to the TCP/IP kit, plus
// the raw boot announcement ("BOOT!") and the service tool's answer ("BOOTACK!") beside the kit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "cal/eth/IEthLink.h"
#include "cal/eth/PhyLink.h"
#include "common/syslog/ILogger.h"
#include "network/common/util/UniquePtrStorage.h"
#include "network/ll/netpkt/NetPktStorage.h"
#include "network/tl/tcpip/adapter/INetworkAdapter.h"
#include "network/tl/tcpip/adapter/ITcpipStack.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"

namespace fieldbus::tl::tcpip::NetworkInterface {

// Expected order of use: initializeEthLink(), start(), then repeated poll() calls, and stop() at
// the end. stop() also runs from the destructor.
class NetworkInterfaceRaw : public adapter::INetworkAdapter {
 public:
  using PhyLinkPtr = std::unique_ptr<
      cal::ICalExtendedLink<cal::phy::keys::event, cal::phy::keys::parameter, cal::phy::keys::diagnostic>>;
  // 14 bytes Ethernet, 20 IPv4, 8 UDP and the 5 letters of the text.
  static constexpr std::size_t kAnnouncementSize = 47;
  static constexpr uint16_t kBootPort = 30201;

  NetworkInterfaceRaw(const std::string& name, std::shared_ptr<cal::IEthLink> link, PhyLinkPtr phy,
                      std::shared_ptr<cc::syslog::ILogger> logger, adapter::ITcpipStack& stack);
  ~NetworkInterfaceRaw() override;

  bool initializeEthLink(cal::eth::eth_addr mac);
  int start(const facade::TcpIpStack::SNetworkInterfaceConfig& config);
  void stop();
  void poll(unsigned char count);
  int requestMagicPacket();
  bool lookForMagicPkt();

  int transmit(ll::netpkt::NetPktPtr packet) override;
  void updateNetworkInterfaceEvents(uint32_t events, const adapter::ActualParameters& parameters) override;
  int interfaceControl(adapter::NetworkInterfaceControl command, const void* argument) override;

  // The link calls these two through the callbacks set in the constructor, to get a receive buffer
  // and to give one back.
  unsigned allocate(void*& handle, uint8_t*& data);
  void deallocate(void* handle);
  bool controlIpv4MulticastGroup(unsigned long group, bool join);

  // Whether a received frame is the service tool's "BOOTACK!" to the announcement.
  static bool isBootAck(const uint8_t* frame, uint32_t length);

  const std::array<uint8_t, kAnnouncementSize>& bootAnnouncement() const { return bootAnnouncement_; }
  const adapter::RequestedParameters& requestedParameters() const { return requested_; }
  int interfaceIndex() const { return interfaceIndex_; }

 private:
  void enableMdnsOnce();
  void processSent();
  bool transmitPacket(ll::netpkt::NetPktPtr chain);
  bool fail(const char* what) const;

  // Has to outlive this object, whose destructor may still stop the interface through it.
  adapter::ITcpipStack& stack_;
  adapter::RequestedParameters requested_;
  bool started_ = false;
  bool ethLinkOpen_ = false;
  int interfaceIndex_ = -1;
  // Declared before pool_, which is built with it; members are initialised in declaration order.
  std::shared_ptr<cc::syslog::ILogger> logger_;
  std::shared_ptr<cal::IEthLink> link_;
  PhyLinkPtr phy_;
  bool mdnsEnabled_ = false;
  // True until a start succeeds and again after stop(); meanwhile an up event is noted in
  // upDeferred_.
  bool startPending_ = true;
  bool upDeferred_ = false;
  ll::netpkt::NetPktStorage pool_;
  // Owns the packets whose buffers the link holds. Declared after pool_, so it is destroyed first
  // and the pool still exists when the remaining packets go back.
  common::util::UniquePtrStorage<ll::netpkt::NetPktPtr> parkedPackets_;
  // Scratch space that processSent() has the link fill.
  cal::IEthLink::SentPackets sentPackets_{};
  std::array<uint8_t, kAnnouncementSize> bootAnnouncement_{};
  cal::eth::eth_addr mac_{};
};

}  // namespace fieldbus::tl::tcpip::NetworkInterface
