/* lwIP options of the card's TCP/IP kit: lwIP runs as the kit's task under the card's kernel, with
   BSD sockets (under lwIP's own names only: the kit gives them the kit's names), select, TCP
   keep-alive, IPv4 link-local addressing with DHCP co-operation, IGMP and the mDNS responder. */
#ifndef QUARN_LWIPOPTS_H
#define QUARN_LWIPOPTS_H

#include <sys/time.h> /* struct timeval of the C library */

#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
/* The core lock is the kit's recursive internal lock: interface callbacks run inside it, and the
   program's calls that take it may call back into the stack. */
#define LOCK_TCPIP_CORE() xnet_lock()
#define UNLOCK_TCPIP_CORE() xnet_unlock()
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_OFFSET 0
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 0
#define LWIP_ERRNO_STDINCLUDE 1
/* Debian's sockets.c leaves the address record's length byte to the port. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin) ((sin)->sin_len = (u8_t)sizeof(struct sockaddr_in))
#define IPADDR_SOCKADDR_GET_LEN(addr) ((addr)->sa.sa_len)
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1
#define SO_REUSE 1
#define LWIP_TCP_KEEPALIVE 1
/* One socket used from several tasks: a close wakes a task blocked in a receive on it. */
#define LWIP_NETCONN_FULLDUPLEX 1
#define LWIP_NETCONN_SEM_PER_THREAD 1

#define TCPIP_THREAD_NAME "tcp/ipd"
#define TCPIP_THREAD_PRIO 59
#define TCPIP_THREAD_STACKSIZE 16384
#define TCPIP_MBOX_SIZE 128
#define DEFAULT_THREAD_STACKSIZE 16384
#define DEFAULT_TCP_RECVMBOX_SIZE 64
#define DEFAULT_UDP_RECVMBOX_SIZE 32
#define DEFAULT_RAW_RECVMBOX_SIZE 32
/* Room for every connection the kit can hold: lwIP 2.1.3 resets a completed connection that finds
   the accept mailbox full, and with LWIP_NETCONN_FULLDUPLEX its clean-up of that connection trips
   its own assertion ("netconn marked closed", api_msg.c). */
#define DEFAULT_ACCEPTMBOX_SIZE MEMP_NUM_NETCONN

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_RAW 1
#define LWIP_ICMP 1
#define LWIP_IGMP 1
#define LWIP_AUTOIP 1
#define LWIP_DHCP 1
#define LWIP_DHCP_AUTOIP_COOP 1
#define LWIP_DHCP_AUTOIP_COOP_TRIES 3
#define LWIP_NETIF_HOSTNAME 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 1
#define LWIP_LOOPBACK_MAX_PBUFS 0
#define LWIP_NUM_NETIF_CLIENT_DATA 1
#define LWIP_MDNS_RESPONDER 1
#define MDNS_MAX_SERVICES 2
#define LWIP_RAND() ((u32_t)xnet_random())

/* The kit's 50 sockets. */
#define MEMP_NUM_NETCONN 50
#define MEMP_NUM_TCP_PCB 50
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_UDP_PCB 12
#define MEMP_NUM_RAW_PCB 4
#define MEMP_NUM_NETBUF 32
#define MEMP_NUM_TCPIP_MSG_INPKT 64
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 8)
#define MEMP_NUM_IGMP_GROUP 8

#define MEM_ALIGNMENT 8 /* host pointers are 8 bytes; lwIP places structs in its pools */
#define MEM_SIZE (512 * 1024)
#define MEMP_NUM_PBUF 64
#define PBUF_POOL_SIZE 64
#define MEMP_NUM_TCP_SEG 256
#define TCP_MSS 1460
#define TCP_WND (16 * TCP_MSS)
#define TCP_SND_BUF (16 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
/* No backlog of half-open connections: lwIP would count a spoofed SYN against a listener's backlog
   until it times out (20 s), so a single stranger could keep the update server from its client.
   Without it a new connection takes the place of the oldest half-open one when the PCBs run out;
   completed connections wait in the accept mailbox. */
#define TCP_LISTEN_BACKLOG 0

#define LWIP_STATS 0
#define LWIP_DEBUG 0

#ifdef __cplusplus
extern "C" {
#endif
unsigned xnet_random(void);
void xnet_lock(void);
void xnet_unlock(void);
#ifdef __cplusplus
}
#endif

#endif
