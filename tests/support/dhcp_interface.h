// The card's network interface started with the kit's DHCP client, which the card itself never does
// (its interface takes a link-local address): the adapter, the raw interface over the link and its
// polling task, for tests of the client.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cal/eth/EthLink.h"
#include "cal/eth/PhyLink.h"
#include "network/tl/tcpip/NetworkInterface/NetworkInterfaceRaw.h"
#include "network/tl/tcpip/adapter/TargetAdapter.h"
#include "support/polling_task.h"
#include "xnet/xnet.h"

namespace test {

struct DhcpInterface {
  fieldbus::tl::tcpip::adapter::TargetAdapter adapter;
  std::shared_ptr<cal::IEthLink> link = cal::EthLinkFactory::getEthLink("X0");
  fieldbus::tl::tcpip::NetworkInterface::NetworkInterfaceRaw raw;
  PollingTask poller;
  int index;

  DhcpInterface(std::shared_ptr<cc::syslog::ILogger> logger, const cal::eth::eth_addr& mac)
      : adapter(logger), raw("X0", link, std::make_unique<cal::PhyLink>(link), logger, adapter),
        index(raw.interfaceIndex()) {
    xnet_reset();
    EXPECT_TRUE(raw.initializeEthLink(mac));
    EXPECT_TRUE(adapter.init("quarncard", {}));
    poller.body = [this] { raw.poll(16); };
    poller.start();
    fieldbus::tl::tcpip::adapter::RequestedParameters p;
    p.name = "X0";
    p.ipv4Mode = 3;  // DHCP
    p.hardwareAddress = mac;
    EXPECT_TRUE(adapter.startNetworkInterface(index, &raw, p));
  }
  ~DhcpInterface() {
    poller.join();
    adapter.stopNetworkInterface(index);
    raw.stop();
    adapter.deInit();
  }
  xnet_netif* record() { return const_cast<xnet_netif*>(adapter.record(index)); }
};

}  // namespace test
