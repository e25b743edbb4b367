// The one implementation of the TCP/IP stack on the card: the TCP/IP kit. It keeps a kit record per
// interface, turns the kit's callbacks into calls of the interface and hands frames over both ways
// without copying them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/syslog/ILogger.h"
#include "network/tl/sntp/adapter/ISntpClientStack.h"
#include "network/tl/tcpip/adapter/ITcpipStack.h"
#include "xnet/xnet_netif.h"

namespace fieldbus::tl::tcpip::adapter {

class TargetAdapter : public ITcpipStack, public sntp::adapter::ISntpClientStack {
 public:
  explicit TargetAdapter(std::shared_ptr<cc::syslog::ILogger> logger);
  ~TargetAdapter() override;

  bool init(const std::string& host, PoolCallback callback) override;
  bool deInit() override;
  int registerNetworkInterface() override;
  bool setHostName(const std::string& host) override;
  bool setDhcpClientId(int index, const std::string& id) override;
  bool startNetworkInterface(int index, INetworkAdapter* adapter, const RequestedParameters& parameters) override;
  bool enableMdns(int index, int mode, const RequestedParameters& parameters) override;
  int stopNetworkInterface(int index) override;
  void clearIpAddress(int index) override;
  void restartDhcp(int index) override;
  void restartAutoIp(int index) override;
  bool setDomainName(int index, const std::string& domain) override;
  void* mdnsStart(gsl::span<const uint8_t> txt, const std::string& instance, const std::string& service,
                  const std::string& subtype, int port) override;
  void mdnsRegisterCallback(void* service, TxtCallback callback) override;
  void mdnsStop(void* service) override;
  bool processPacket(int index, ll::netpkt::NetPktPtr& packet) override;
  void dhcpOfferVerdict(int index, int verdict) override;
  void lock() override;
  void unlock() override;
  void printBufferStatistics(cal::cpudriver::ExitInfoPrinter& printer) override;
  int reservedSntp0() override { return 5; }

  // The kit's callbacks of every record.
  static int niTransmit(xnet_netif* ni, xnet_netbuf* buf, const uint8_t* destination);
  static int niBroadcast(xnet_netif* ni, xnet_netbuf* buf);
  static void niOpenClose(xnet_netif* ni, int open);
  static int niIoctl(xnet_netif* ni, int command, void* argument);
  static void niReport(xnet_netif* ni, int code, uint32_t arg1, uint32_t arg2);
  // The interface of a record; throws std::invalid_argument for none.
  static INetworkAdapter* getNetworkAdapter(xnet_netif* ni);

  // The kit's record of an interface (null for an unknown index), for the interface's own checks.
  const xnet_netif* record(int index) const;

 private:
  struct Record {
    xnet_netif kit{};
    std::string name;
    cal::eth::eth_addr hardwareAddress{};
    uint32_t gateway = 0;
    std::array<uint8_t, 16> ipv6{};
    bool rawIpMode = false;
    INetworkAdapter* adapter = nullptr;
    TargetAdapter* owner = nullptr;
  };

  Record* at(int index) const;
  static Record* recordOf(xnet_netif* ni);
  // The kit's outgoing frame, sent through the record's interface; the buffer goes back to the kit.
  void transmit(Record& record, xnet_netbuf* buf, const uint8_t* destination);
  static bool copyField(char (&field)[256], const std::string& text);

  std::shared_ptr<cc::syslog::ILogger> logger_;
  std::vector<std::unique_ptr<Record>> records_;
};

}  // namespace fieldbus::tl::tcpip::adapter
