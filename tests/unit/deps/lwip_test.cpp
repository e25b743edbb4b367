/*
 * Runs the lwIP stack without hardware. A UDP datagram sent on the registered interface passes
 * through etharp_output into capture_output, which stores the finished Ethernet frame in g_frames.
 * The test then checks the frame's size and a few bytes at fixed header offsets.
 */
#include <gtest/gtest.h>

extern "C" {
#include <lwip/etharp.h>
#include <lwip/init.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
#include <netif/ethernet.h>
}

#include <cstring>
#include <vector>

// lwIP expects its port to supply this clock; a constant keeps time from moving during the test.
extern "C" u32_t sys_now(void) { return 0; }

namespace {

std::vector<std::vector<unsigned char>> g_frames;

err_t capture_output(struct netif*, struct pbuf* p) {
  std::vector<unsigned char> frame(p->tot_len);
  // A pbuf can be a chain of pieces, so the frame is gathered by total length, and copied because
  // the buffer belongs to the stack.
  pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
  g_frames.push_back(std::move(frame));
  return ERR_OK;
}

err_t init_netif(struct netif* netif) {
  netif->name[0] = 'X';
  netif->name[1] = '0';
  netif->output = etharp_output;
  netif->linkoutput = capture_output;
  netif->mtu = 1500;
  netif->hwaddr_len = 6;
  const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::memcpy(netif->hwaddr, mac, 6);
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
  return ERR_OK;
}

TEST(LwipBuild, UdpBroadcastLeavesThroughOurNetifOutput) {
  lwip_init();
  // lwIP links this object into its interface list, so it must outlive a failed assertion that
  // returns before netif_remove.
  static struct netif netif;
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 169, 254, 0, 1);
  IP4_ADDR(&mask, 255, 255, 0, 0);
  IP4_ADDR(&gw, 0, 0, 0, 0);
  ASSERT_NE(nullptr, netif_add(&netif, &addr, &mask, &gw, nullptr, init_netif, ethernet_input));
  netif_set_up(&netif);
  netif_set_link_up(&netif);

  struct udp_pcb* pcb = udp_new();
  ASSERT_NE(nullptr, pcb);
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 5, PBUF_RAM);
  std::memcpy(p->payload, "BOOT!", 5);
  g_frames.clear();  // bring-up may announce the address first
  ASSERT_EQ(ERR_OK, udp_sendto_if(pcb, p, IP4_ADDR_BROADCAST, 30201, &netif));
  pbuf_free(p);
  udp_remove(pcb);

  ASSERT_EQ(1u, g_frames.size());
  const auto& f = g_frames[0];
  ASSERT_EQ(14u + 20u + 8u + 5u, f.size());
  EXPECT_EQ(0xff, f[0]);                         // broadcast destination
  EXPECT_EQ(0x08, f[12]);                        // IPv4 ethertype
  EXPECT_EQ(0, std::memcmp(&f[42], "BOOT!", 5));  // UDP payload
  netif_remove(&netif);
}

}  // namespace
