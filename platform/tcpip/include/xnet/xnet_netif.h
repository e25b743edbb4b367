// The kit's network interfaces: one record per interface, filled by the program, with the
// callbacks the kit calls to send a frame and to report what happens on the interface. The kit
// owns a record from xnet_netif_add until xnet_netif_remove.
#pragma once

#include <stdint.h>

#include "xnet/xnet.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XNET_IFT_ETHERNET 1
#define XNET_IFT_RAWIP 2  // bare IPv4 to one peer, no link header

#define XNET_NIF_STATIC 0x01u      // the record's address and mask
#define XNET_NIF_DHCP 0x02u        // the kit's DHCP client
#define XNET_NIF_AUTOIP 0x04u      // link-local addressing
#define XNET_NIF_ADDR_VALID 0x08u  // set by the kit while the interface has an address

// Report codes of the report callback.
#define XNET_NIE_UP 1
#define XNET_NIE_DOWN 2
#define XNET_NIE_RESTARTED 3
#define XNET_NIE_AUTOIP_UP 4
#define XNET_NIE_AUTOIP_DOWN 5
#define XNET_NIE_PHY_UP 6
#define XNET_NIE_PHY_DOWN 7
#define XNET_NIE_ADMIN_DOWN 8
#define XNET_NIE_DUPLICATE_IP 9
#define XNET_NIE_DHCP_OFFER_VALIDATION 15

// ioctl commands: join and leave an IPv4 multicast group (argument: the group, network order).
#define XNET_NIO_JOIN4 0
#define XNET_NIO_LEAVE4 1

typedef struct xnet_netif xnet_netif;
// The send callbacks own the buffer from the call on: they give it back with xnet_netbuf_free.
// dest is the link destination, or null for the IPv4 multicast group of the buffer's dest_ip.
typedef int (*xnet_transmit_fn)(xnet_netif* ni, xnet_netbuf* buf, const uint8_t* dest);
typedef int (*xnet_broadcast_fn)(xnet_netif* ni, xnet_netbuf* buf);
typedef int (*xnet_ioctl_fn)(xnet_netif* ni, int command, void* arg);
// arg1 and arg2: the AutoIP address (AUTOIP_UP), the offered address and mask (DHCP_OFFER_VALIDATION).
typedef void (*xnet_report_fn)(xnet_netif* ni, int code, uint32_t arg1, uint32_t arg2);
typedef void (*xnet_openclose_fn)(xnet_netif* ni, int open);

struct xnet_netif {
  char name[16];
  int type;
  uint8_t hwaddr[6];
  uint8_t hwaddr_len;
  uint16_t mtu;
  uint32_t flags;
  uint32_t ip_addr;  // network order, as the words below
  uint32_t netmask;
  uint32_t gateway;
  uint32_t peer_addr;    // XNET_IFT_RAWIP
  uint32_t autoip_addr;  // while AutoIP holds one
  char dhcp_client_id[256];
  char domain_name[256];
  uint8_t dhcp_options[8];  // the options the DHCP client asks for
  unsigned dhcp_option_count;
  uint8_t mdns_static;  // mDNS started for the static address, and for the AutoIP address
  uint8_t mdns_autoip;
  unsigned long rx_errors;
  xnet_transmit_fn transmit;
  xnet_broadcast_fn broadcast;
  xnet_ioctl_fn ioctl;
  xnet_report_fn report;
  xnet_openclose_fn openclose;
  void* owner;  // the program's
  void* kit;    // the kit's own, while added
};

// 0 = added / removed; -1 when the kit refuses (not running, no room, already added, not added).
int xnet_netif_add(xnet_netif* ni);
int xnet_netif_remove(xnet_netif* ni);
// A received frame for the buffer's interface (data, length; start and payload_length for a bare
// IPv4 interface). The kit owns the buffer from the call on, also when it answers -1.
int xnet_input(xnet_netbuf* buf);
int xnet_autoip_start(xnet_netif* ni);
int xnet_autoip_stop(xnet_netif* ni);
// The default route through a gateway on an interface, and its removal; 0 or -1.
int xnet_route_add_default(uint32_t gateway, xnet_netif* ni);
int xnet_route_delete(uint32_t gateway, xnet_netif* ni);
// The host name the interface answers to over mDNS, or null before mDNS runs on it.
const char* xnet_netif_hostname(const xnet_netif* ni);

#ifdef __cplusplus
}
#endif
