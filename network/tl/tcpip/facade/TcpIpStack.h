// The application's one handle on networking: the TCP/IP kit adapter, the raw network interface
// over the Ethernet and PHY links of one interface name, and the device's mDNS service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gsl/span>

#include "cal/eth/EthTypes.h"
#include "common/syslog/ILogger.h"

namespace fieldbus::tl::tcpip {
namespace adapter {
class ITcpipStack;
}
namespace NetworkInterface {
class NetworkInterfaceRaw;
}

namespace facade {

class TcpIpStack {
 public:
  struct SNetworkInterfaceConfig {
    uint32_t ipv4Address = 0;
    uint32_t ipv4Netmask = 0;
    uint32_t ipv4Gateway = 0;
  };
  using ProductItems = std::vector<std::pair<unsigned long, std::string>>;

  static constexpr unsigned long kHostNameFirst = 0x2A53480C;
  static constexpr unsigned long kHostNameSecond = 0x2A53480D;
  static constexpr const char* kInvalidHost = "Invalid EEPROM";
  static constexpr const char* kServiceType = "_tesral._tcp";
  static constexpr int kServicePort = 2020;
  static constexpr std::size_t kTxtMax = 500;
  // The longest label mDNS publishes: a longer host name is cut to it.
  static constexpr std::size_t kMdnsLabelMax = 63;

  TcpIpStack(const std::string& name, std::shared_ptr<cc::syslog::ILogger> logger);
  ~TcpIpStack();
  TcpIpStack(const TcpIpStack&) = delete;
  TcpIpStack& operator=(const TcpIpStack&) = delete;

  // Throws std::runtime_error when the kit, the service or the interface does not start.
  bool startTcpIp(const std::string& defaultHost, const SNetworkInterfaceConfig& config, bool mdns,
                  const ProductItems& info, const std::string& reason);
  void stopTcpIp();

  bool initializeEthLink(cal::eth::eth_addr mac);
  void poll(unsigned char count);
  int requestMagicPacket();
  bool lookForMagicPkt();

  void parseManifest(const ProductItems& info);
  bool startMDNSServices(const std::string& reason);
  std::size_t prepareTxtRecord(gsl::span<uint8_t> buffer, const std::string& reason) const;

  const std::string& hostName() const { return hostName_; }
  const std::vector<std::string>& txtEntries() const { return txtEntries_; }

 private:
  std::string name_;
  std::vector<std::string> txtEntries_;
  std::string hostName_;
  std::unique_ptr<adapter::ITcpipStack> adapter_;
  std::unique_ptr<NetworkInterface::NetworkInterfaceRaw> interface_;
  void* mdnsService_ = nullptr;
  std::shared_ptr<cc::syslog::ILogger> logger_;
};

}  // namespace facade
}  // namespace fieldbus::tl::tcpip
