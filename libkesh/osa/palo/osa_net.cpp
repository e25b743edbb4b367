#include "kesh/osa_net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kesh/error.h"
#include "kesh/osa_process.h"
#include "xnet/xnet.h"

namespace {

constexpr int kSocketFailed = -0x0042;
constexpr int kBufferTooSmall = -0x0043;
constexpr int kConnectFailed = -0x0044;
constexpr int kInvalidContext = -0x0045;
constexpr int kBindFailed = -0x0046;
constexpr int kListenFailed = -0x0048;
constexpr int kAcceptFailed = -0x004A;
constexpr int kRecvFailed = -0x004C;
constexpr int kSendFailed = -0x004E;
constexpr int kConnReset = -0x0050;
constexpr int kWantRead = -0x6900;
constexpr int kWantWrite = -0x6880;
constexpr int kTimeout = -0x6800;

// ip must already be in network byte order, as xnet_inet_addr gives it; the port is converted here
// and cut to 16 bits.
xnet_sockaddr_in address(uint32_t ip, int port) {
  xnet_sockaddr_in a{};
  a.sin_len = 0;
  a.sin_family = XNET_AF_INET;
  a.sin_port = xnet_htons(uint16_t(port));
  a.sin_addr = ip;
  return a;
}

const char* errnoText(int e) {
  switch (e) {
    case XNET_EPIPE:
      return "broken pipe";
    case XNET_ECONNRESET:
      return "connection reset";
    case XNET_ENOMEM:
      return "out of memory";
    case XNET_ENOBUFS:
      return "no buffer space";
    case XNET_ETIMEDOUT:
      return "timed out";
    default:
      return "error";
  }
}

// A frame goes out as its length and its body, two writes: the body must not wait for the peer's
// delayed ACK of the length.
void sendAtOnce(int s) {
  const int on = 1;
  if (xnet_setsockopt(s, XNET_IPPROTO_TCP, XNET_TCP_NODELAY, &on, sizeof on) != 0)
    KESH_LOG(kesh::LOG_DEBUG, "TCP_NODELAY not set (%d)", errno);
}

}  // namespace

extern "C" {

// A kind other than UDP or TCP makes no socket and returns -1; a UDP socket is also allowed to
// send broadcasts.
int osa_net_socket(int kind) {
  int s = -1;
  if (kind == OSA_NET_UDP) {
    s = xnet_socket(XNET_AF_INET, XNET_SOCK_DGRAM, 0);
    const int on = 1;
    if (s >= 0) xnet_setsockopt(s, XNET_SOL_SOCKET, XNET_SO_BROADCAST, &on, sizeof on);
    if (s >= 0) osa_net_udp_created(s);
  } else if (kind == OSA_NET_TCP) {
    s = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
  }
  KESH_LOG(kesh::LOG_DEBUG, "created socket of type %d, ret %d", kind, s);
  return s;
}

void osa_net_udp_created(int) {}

// Takes the number by value, so the caller's copy keeps the closed socket's number; osa_net_free
// also resets the handle to -1.
void osa_net_close(int s) {
  if (s >= 0) xnet_close(s);
}

void osa_net_init(int* handle) {
  if (handle) *handle = -1;
}

void osa_net_free(int* handle) {
  if (!handle) return;
  if (*handle >= 0) xnet_close(*handle);
  *handle = -1;
}

int osa_net_setsockopt(int s, int level, int option, const void* value, unsigned length) {
  return xnet_setsockopt(s, level, option, value, length);
}

// Reads errno, so it must come straight after the failed call.
bool osa_net_wouldblock() {
  return errno == XNET_EAGAIN;
}

const char* osa_net_ntoa(unsigned a) {
  static char text[16];
  const auto* b = reinterpret_cast<const unsigned char*>(&a);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

int osa_net_bind(int s, unsigned short port) {
  const xnet_sockaddr_in any = address(XNET_INADDR_ANY, port);
  const int r = xnet_bind(s, &any, sizeof any);
  if (r != 0) KESH_LOG(kesh::LOG_DEBUG, "bind error (%d)", errno);
  return r;
}

// sender is null or has room for an xnet_sockaddr_in. An empty non-blocking socket gives a
// negative result without a log line.
int osa_net_recvfrom(int s, void* buffer, unsigned length, void* sender) {
  unsigned fromLength = sizeof(xnet_sockaddr_in);
  const long r =
      xnet_recvfrom(s, buffer, length, 0, static_cast<xnet_sockaddr*>(sender), sender ? &fromLength : nullptr);
  if (r < 0 && errno != 0 && errno != XNET_EAGAIN)
    KESH_LOG(kesh::LOG_DEBUG, "osa_net_recvfrom: recvfrom, error (%d)", errno);
  return int(r);
}

int osa_net_sendto(int s, const char* host, int port, const void* buffer, unsigned length) {
  const xnet_sockaddr_in to = address(xnet_inet_addr(host ? host : ""), port);
  return int(xnet_sendto(s, buffer, length, 0, &to, sizeof to));
}

int osa_net_listen(int* handle, const char* bindAddress, int port) {
  if (!handle) return kInvalidContext;
  // While the network is down a new try comes every 100 ms, 600 times at most, so for about a
  // minute; another error ends it at once. A handle that already holds a socket skips the loop.
  for (int i = 0; *handle == -1 && i < 600; ++i) {
    *handle = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
    if (*handle >= 0) break;
    KESH_LOG(kesh::LOG_DEBUG, "socket error (%d)", errno);
    if (errno != XNET_ENETDOWN) return kSocketFailed;
    osa_sleep_ms(100);
  }
  if (*handle < 0) return kSocketFailed;
  const int on = 1;
  if (xnet_setsockopt(*handle, XNET_SOL_SOCKET, XNET_SO_REUSEADDR, &on, sizeof on) != 0) {
    osa_net_free(handle);
    KESH_LOG(kesh::LOG_DEBUG, "setsockopt: error (%d)", errno);
    return kSocketFailed;
  }
  const xnet_sockaddr_in at = address(xnet_inet_addr(bindAddress ? bindAddress : "0.0.0.0"), port);
  if (xnet_bind(*handle, &at, sizeof at) != 0) {
    KESH_LOG(kesh::LOG_DEBUG, "bind error (%d)", errno);
    // Closing also resets the handle to -1, so a later call can start afresh.
    osa_net_free(handle);
    return kBindFailed;
  }
  if (xnet_listen(*handle, 10) != 0) {
    osa_net_free(handle);
    KESH_LOG(kesh::LOG_DEBUG, "listen error (%d)", errno);
    return kListenFailed;
  }
  return 0;
}

int osa_tls_accept(int* listening, int* accepted, unsigned char* addressOut, unsigned length, unsigned* addressLength) {
  if (!listening || !accepted) return kInvalidContext;
  int type = 0;
  unsigned typeLength = sizeof type;
  if (xnet_getsockopt(*listening, XNET_SOL_SOCKET, XNET_SO_TYPE, &type, &typeLength) != 0) {
    KESH_LOG(kesh::LOG_DEBUG, "getsockopt failed (%d)", errno);
    return kAcceptFailed;
  }
  if (type != XNET_SOCK_STREAM) {
    KESH_LOG(kesh::LOG_DEBUG, "wrong socket type for '%s'", "osa_tls_accept");
    return kAcceptFailed;
  }
  xnet_sockaddr_in peer{};
  unsigned peerLength = sizeof peer;
  *accepted = xnet_accept(*listening, &peer, &peerLength);
  if (*accepted < 0) {
    if (osa_net_wouldblock()) {
      KESH_LOG(kesh::LOG_DEBUG, "osa_net_wouldblock non zero");
      return kWantRead;
    }
    KESH_LOG(kesh::LOG_DEBUG, "accept failed (%d)", errno);
    return kAcceptFailed;
  }
  sendAtOnce(*accepted);
  if (!addressOut) return 0;
  if (peer.sin_family != XNET_AF_INET) {
    KESH_LOG(kesh::LOG_DEBUG, "Unsupported socket family type (%d)", peer.sin_family);
    return kAcceptFailed;
  }
  if (addressLength) *addressLength = 4;
  if (length < 4) {
    KESH_LOG(kesh::LOG_DEBUG, "buffer too small");
    return kBufferTooSmall;
  }
  std::memcpy(addressOut, &peer.sin_addr, 4);
  return 0;
}

int osa_tls_connect(int* handle, const char* host, int port) {
  if (!handle) return kInvalidContext;
  if (*handle == -1) {
    for (int i = 0; i < 3 && *handle < 0; ++i) {
      *handle = xnet_socket(XNET_AF_INET, XNET_SOCK_STREAM, 0);
      if (*handle < 0) {
        KESH_LOG(kesh::LOG_INFO, "osa_tls_connect: socket failed, retrying...");
        osa_sleep_ms(50);
      }
    }
    osa_sleep_ms(50);
  }
  if (*handle < 0) {
    KESH_LOG(kesh::LOG_INFO, "osa_tls_connect: socket FAILED");
    osa_sleep_ms(50);
    return kSocketFailed;
  }
  KESH_LOG(kesh::LOG_DEBUG, "osa_tls_connect: socket OK");
  sendAtOnce(*handle);
  const xnet_sockaddr_in to = address(xnet_inet_addr(host ? host : ""), port);
  for (int i = 0; i < 3; ++i) {
    if (xnet_connect(*handle, &to, sizeof to) == 0) {
      KESH_LOG(kesh::LOG_DEBUG, "osa_tls_connect: connect OK");
      return 0;
    }
    KESH_LOG(kesh::LOG_INFO, "osa_tls_connect: connect failed, trying...");
    osa_sleep_ms(50);
  }
  KESH_LOG(kesh::LOG_INFO, "osa_tls_connect: connect FAILED");
  osa_net_free(handle);
  return kConnectFailed;
}

int osa_tls_recv(void* context, unsigned char* buffer, size_t length) {
  const int s = context ? *static_cast<int*>(context) : -1;
  if (s < 0) return kInvalidContext;
  const long r = xnet_recv(s, buffer, length, 0);
  // 0 means that the peer closed the connection, which mbedTLS treats as the end of the stream.
  if (r >= 0) return int(r);
  const int e = errno;
  // A timeout counts as no data yet, not as a failure.
  if (e == XNET_EAGAIN || e == XNET_ETIMEDOUT) return kWantRead;
  KESH_LOG(kesh::LOG_DEBUG, "%s: ERROR: tried to recv %d bytes, ret: %d errno: %d (%s) -- MBEDTLS_ERR_NET_CONN_RESET",
           "osa_tls_recv", int(length), int(r), e, errnoText(e));
  return e == XNET_EPIPE || e == XNET_ECONNRESET ? kConnReset : kRecvFailed;
}

int osa_tls_recv_timeout(void* context, unsigned char* buffer, size_t length, uint32_t timeoutMs) {
  const int s = context ? *static_cast<int*>(context) : -1;
  if (s < 0) return kInvalidContext;
  const xnet_timeval wait{long(timeoutMs / 1000), long(timeoutMs % 1000) * 1000};
  if (xnet_setsockopt(s, XNET_SOL_SOCKET, XNET_SO_RCVTIMEO, &wait, sizeof wait) != 0) return kRecvFailed;
  const int r = osa_tls_recv(context, buffer, length);
  // The kit reports a receive time-out as a receive to try again.
  return r == kWantRead && timeoutMs ? kTimeout : r;
}

int osa_tls_send(void* context, const unsigned char* buffer, size_t length) {
  const int s = context ? *static_cast<int*>(context) : -1;
  if (s < 0) return kInvalidContext;
  const long r = xnet_send(s, buffer, length, 0);
  // This may be less than length; mbedTLS sends the rest in a further call.
  if (r > 0) return int(r);
  const int e = errno;
  if (e == XNET_EAGAIN || e == XNET_EINTR) return kWantWrite;
  KESH_LOG(kesh::LOG_DEBUG,
           "%s: ERROR: ENOMEM/ENOBUFS: tried to send %d bytes, ret: %d errno: %d (%s) -- MBEDTLS_ERR_NET_SEND_FAILED",
           "osa_tls_send", int(length), int(r), e, errnoText(e));
  // Full network buffers are expected to drain, so mbedTLS is told to try again, though the event
  // is logged.
  if (e == XNET_ENOMEM || e == XNET_ENOBUFS) return kWantWrite;
  return e == XNET_EPIPE || e == XNET_ECONNRESET ? kConnReset : kSendFailed;
}

}  // extern "C"
