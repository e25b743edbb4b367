// The card's TCP/IP kit: BSD-style sockets with the kit's option and error numbers, and the kit's
// module. Plain C interface; errno carries the kit's numbers (the card's runtime library
// numbering). The names carry the kit's prefix so that they never meet the host's socket calls.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// errno values of the kit.
#define XNET_EINTR 4
#define XNET_EIO 5
#define XNET_EBADF 9
#define XNET_EAGAIN 11
#define XNET_EWOULDBLOCK XNET_EAGAIN
#define XNET_ENOMEM 12
#define XNET_EFAULT 14
#define XNET_EBUSY 16
#define XNET_EINVAL 22
#define XNET_EMFILE 24
#define XNET_EPIPE 32
#define XNET_ENOPROTOOPT 109
#define XNET_EOPNOTSUPP 95
#define XNET_ECONNRESET 104
#define XNET_ENOBUFS 105
#define XNET_EAFNOSUPPORT 106
#define XNET_ENOTSOCK 108
#define XNET_ECONNREFUSED 111
#define XNET_EADDRINUSE 112
#define XNET_ECONNABORTED 113
#define XNET_ENETUNREACH 114
#define XNET_ENETDOWN 115  // the network interface is not configured
#define XNET_ETIMEDOUT 116
#define XNET_EHOSTUNREACH 118
#define XNET_EINPROGRESS 119
#define XNET_EALREADY 120
#define XNET_EISCONN 127
#define XNET_ENOTCONN 128

#define XNET_MAX_SOCKETS 50

#define XNET_AF_INET 2
#define XNET_SOCK_STREAM 1
#define XNET_SOCK_DGRAM 2
#define XNET_INADDR_ANY 0u

// Option levels and options.
#define XNET_SOL_SOCKET 0xFFFF
#define XNET_SO_REUSEADDR 4
#define XNET_SO_KEEPALIVE 8
#define XNET_SO_BROADCAST 0x20
#define XNET_SO_RCVTIMEO 0x1006
#define XNET_SO_TYPE 0x1008
#define XNET_IPPROTO_IP 0
#define XNET_IP_ADD_MEMBERSHIP 5
#define XNET_IP_DROP_MEMBERSHIP 6
#define XNET_IPPROTO_TCP 6
#define XNET_TCP_NODELAY 1
#define XNET_TCP_KEEPCNT 6
#define XNET_TCP_KEEPIDLE 7
#define XNET_TCP_KEEPINTVL 8

// The non-blocking switch of the ioctl call.
#define XNET_FIONBIO 1

// Address record: length byte, family byte, port (network order), IPv4 address (network order).
typedef struct xnet_sockaddr_in {
  uint8_t sin_len;
  uint8_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  uint8_t sin_zero[8];
} xnet_sockaddr_in;
typedef xnet_sockaddr_in xnet_sockaddr;

// A port between host and network order; the card's CPU is little-endian.
static inline uint16_t xnet_htons(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }
static inline uint16_t xnet_ntohs(uint16_t v) { return xnet_htons(v); }

typedef struct xnet_ip_mreq {
  uint32_t imr_multiaddr;
  uint32_t imr_interface;
} xnet_ip_mreq;

// Socket sets of select.
typedef struct xnet_fd_set {
  uint8_t bits[(XNET_MAX_SOCKETS + 7) / 8];
} xnet_fd_set;
#define XNET_FD_ZERO(set) memset((set), 0, sizeof(xnet_fd_set))
#define XNET_FD_SET(s, set) ((set)->bits[(s) / 8] |= (uint8_t)(1u << ((s) % 8)))
#define XNET_FD_CLR(s, set) ((set)->bits[(s) / 8] &= (uint8_t) ~(1u << ((s) % 8)))
#define XNET_FD_ISSET(s, set) (((set)->bits[(s) / 8] >> ((s) % 8)) & 1u)

typedef struct xnet_timeval {
  long tv_sec;
  long tv_usec;
} xnet_timeval;

// Sockets: 0..49; a failure answers -1 and sets errno.
int xnet_socket(int domain, int type, int protocol);
int xnet_bind(int s, const xnet_sockaddr *addr, unsigned len);
int xnet_listen(int s, int backlog);
int xnet_accept(int s, xnet_sockaddr *addr, unsigned *len);
int xnet_connect(int s, const xnet_sockaddr *addr, unsigned len);
long xnet_send(int s, const void *data, size_t len, int flags);
long xnet_sendto(int s, const void *data, size_t len, int flags, const xnet_sockaddr *to, unsigned tolen);
long xnet_recv(int s, void *buf, size_t len, int flags);
long xnet_recvfrom(int s, void *buf, size_t len, int flags, xnet_sockaddr *from, unsigned *fromlen);
// Null timeout waits without limit. Answers the number of ready sockets, 0 on time-out.
int xnet_select(int nfds, xnet_fd_set *readset, xnet_fd_set *writeset, xnet_fd_set *exceptset,
                xnet_timeval *timeout);
int xnet_setsockopt(int s, int level, int option, const void *value, unsigned len);
int xnet_getsockopt(int s, int level, int option, void *value, unsigned *len);
// Closing a socket wakes every task blocked on it.
int xnet_close(int s);
int xnet_ioctl(int s, long request, void *arg);
// Dotted IPv4 text to an address in network order; 0xFFFFFFFF for bad text.
uint32_t xnet_inet_addr(const char *text);
// Sockets in use, and the kernel objects and tasks the stack holds, for leak checks.
int xnet_sockets_in_use(void);
int xnet_objects_in_use(void);
int xnet_tasks_in_use(void);

// The kit's module: request 0 starts the kit (its locks, the task "tcp/ipd", the 10 ms timer
// "tcptimer"); 0 on success. A started kit is stopped by xnet_shutdown and may be started again.
#define XNET_MODULE_START 0
#define XNET_MODULE_MDNS 8  // arg: the interface record (xnet_netif.h)
int netModule(int request, void *arg);
int xnet_shutdown(void);
int xnet_running(void);
// Forgets the kit's state without touching anything: a new boot of the simulated board in the same
// process (the kernel objects of the old boot are gone).
void xnet_reset(void);
// The kit's recursive internal lock.
void xnet_lock(void);
void xnet_unlock(void);

// Network buffers: three size classes of data area (128, 2080 and 35040 bytes; 255, 255 and 110
// buffers). Each buffer always owns one data block, which the program supplies (xnet_port.h): the
// kit attaches one to every buffer when it starts and gives them all back when it stops.
#define XNET_NETBUF_SMALL 128u
#define XNET_NETBUF_MEDIUM 2080u
#define XNET_NETBUF_LARGE 35040u
struct xnet_netif;
#define XNET_NB_RECEIVED 1u
#define XNET_NB_SENDING 2u
#define XNET_NB_EXTRA_MAX 2
typedef struct xnet_netbuf_segment {
  uint8_t *data;
  uint32_t length;
} xnet_netbuf_segment;
typedef struct xnet_netbuf {
  uint8_t *data;     // the data area
  void *handle;      // the program's handle of the data block
  uint32_t size;     // the size class
  uint32_t length;   // bytes of the frame from data (received) or from start (sent, extra segments included)
  uint32_t id;       // the buffer's number, unique in the kit
  int helper_block;  // the data block carries the program's header in front of the data area
  int in_use;
  // The frame as an interface sees it: the payload after the link header, its Ethernet type, the
  // interface, the IPv4 destination of an outgoing frame (network order) and the parts of an
  // outgoing frame the kit holds outside the data area.
  uint8_t *start;
  uint32_t payload_length;
  uint16_t protocol;
  struct xnet_netif *netif;
  uint32_t dest_ip;
  uint32_t flags;
  xnet_netbuf_segment extra[XNET_NB_EXTRA_MAX];
  unsigned extra_count;
} xnet_netbuf;
// A free buffer of the smallest class that holds size bytes, or null when none is free.
xnet_netbuf *xnet_netbuf_get(uint32_t size);
// Gives a buffer back. A buffer that holds a received frame's own block gets one of the program's
// blocks again first.
void xnet_netbuf_free(xnet_netbuf *buf);
// Clears what a frame left in a buffer (the block stays).
void xnet_netbuf_reset(xnet_netbuf *buf);
// The buffer whose data area starts at data, or null.
xnet_netbuf *xnet_netbuf_find(const uint8_t *data);
// Buffers of a class that are free now.
unsigned xnet_netbuf_free_count(uint32_t sizeClass);
// Use of a class since the start: free now and at least, in use now and at most.
typedef struct xnet_netbuf_stats {
  unsigned free_now, free_min, in_use, in_use_max;
} xnet_netbuf_stats;
void xnet_netbuf_statistics(uint32_t sizeClass, xnet_netbuf_stats *stats);

// The host name of the kit (refused at 255 characters or more); 0 or -1.
int xnet_set_hostname(const char *name);
const char *xnet_hostname(void);

#ifdef __cplusplus
}
#endif
