// What the network interfaces and the TCP/IP kit adapter tell each other: the requested and the
// actual parameters of an interface, its events and its control commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cal/eth/EthTypes.h"

namespace fieldbus::tl::tcpip::adapter {

struct RequestedParameters {
  std::string name;
  bool rawIpMode = false;
  bool autoIpEnable = false;
  uint32_t ipv4Address = 0;  // network order, as the kit stores them
  uint32_t ipv4Netmask = 0;
  uint32_t ipv4Gateway = 0;
  std::string unusedText1;
  uint32_t peerAddress = 0;  // with rawIpMode only
  cal::eth::eth_addr hardwareAddress{};
  std::string unusedText2;
  std::string dhcpClientId;
  std::array<uint8_t, 16> staticIpv6{};
  std::array<uint8_t, 16> furtherIpv6{};
  uint8_t reserved = 0;
  uint8_t ipv4Mode = 0;  // 1 or 4 static, 3 DHCP, other none
  uint8_t ipv6Mode = 0;  // 1 static, 3 and 4 automatic, other none
  uint8_t kitByte = 255;
  uint32_t kitFlagsOverride = 0;  // 0 = none
  void* kitPointer = nullptr;
  bool kitOption1 = false;
  bool kitOption2 = false;
  uint8_t kitByte2 = 0;
  bool kitOption3 = false;
};

struct ActualParameters {
  uint32_t ipv4Address = 0;
  uint32_t ipv4Netmask = 0;
  uint32_t router = 0;
  uint32_t autoIpAddress = 0;
  uint32_t peerAddress = 0;
  std::array<uint8_t, 16> ipv6LinkLocal{};
  std::array<uint8_t, 16> ipv6Global{};
  std::array<uint8_t, 16> ipv6Further{};
  uint8_t ipv6PrefixLength = 0;
  std::array<uint32_t, 2> ntpServers{};
  uint32_t kitWord1 = 0;
  uint32_t kitWord2 = 0;
  std::string fqdn;
  uint32_t dhcpServerId = 0;
};

enum NetworkInterfaceEvents : uint32_t {
  NIE_UP = 0,
  NIE_DOWN = 1,
  NIE_RESTARTED = 2,
  NIE_AUTOIP_UP = 3,
  NIE_AUTOIP_DOWN = 4,
  NIE_PHY_UP = 5,
  NIE_PHY_DOWN = 6,
  NIE_ADMIN_DOWN = 7,
  NIE_DUPLICATE_IP = 8,
  NIE_IPV6_LOCAL = 9,
  NIE_IPV6_GLOBAL = 10,
  NIE_IPV6_GLOBAL_EXTENDED = 11,
  NIE_IPV6_GLOBAL_DOWN = 12,
  NIE_13 = 13,
  NIE_DHCP_OFFER_VALIDATION = 14,
  NIE_UNKNOWN = 15,
};

enum class NetworkInterfaceControl : int {
  JoinIpv4Group = 0,
  LeaveIpv4Group = 1,
  JoinIpv6Group = 2,
  LeaveIpv6Group = 3,
};

}  // namespace fieldbus::tl::tcpip::adapter
