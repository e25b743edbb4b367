/* lwIP options of the card's TCP/IP kit. */
#ifndef QUARN_LWIPOPTS_H
#define QUARN_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define SYS_LIGHTWEIGHT_PROT 0

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ICMP 1
#define LWIP_IGMP 1
#define LWIP_AUTOIP 1
#define LWIP_DHCP 1
#define LWIP_DHCP_AUTOIP_COOP 1
#define LWIP_NETIF_HOSTNAME 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1

#define MEM_ALIGNMENT 8 /* host pointers are 8 bytes; lwIP places structs in its pools */
#define MEM_SIZE (64 * 1024)
#define MEMP_NUM_PBUF 32
#define PBUF_POOL_SIZE 32
#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)

#define LWIP_STATS 0
#define LWIP_DEBUG 0

#endif
