// The kit's socket calls over lwIP's: the kit's address record, option and error numbers are
// translated both ways; lwIP's own errno values are the host C library's.
#include <cerrno>
#include <cstring>
#include <vector>

#include "kit_internal.h"
#include "xnet/xnet.h"

extern "C" {
#include "lwip/inet.h"
#include "lwip/sockets.h"
}

namespace {

// lwIP's errno (the host's numbering) in the kit's numbering.
int kitErrno(int e) {
  // A number not listed becomes XNET_EIO, so no host number reaches the program through here.
  switch (e) {
    case EINTR: return XNET_EINTR;
    case EIO: return XNET_EIO;
    case EBADF: return XNET_EBADF;
    case EAGAIN: return XNET_EAGAIN;
    case ENOMEM: return XNET_ENOMEM;
    case EFAULT: return XNET_EFAULT;
    case EBUSY: return XNET_EBUSY;
    case EINVAL: return XNET_EINVAL;
    case ENFILE:
    case EMFILE: return XNET_EMFILE;
    case EPIPE: return XNET_EPIPE;
    case ENOPROTOOPT: return XNET_ENOPROTOOPT;
    case EOPNOTSUPP: return XNET_EOPNOTSUPP;
    case ECONNRESET: return XNET_ECONNRESET;
    case ENOBUFS: return XNET_ENOBUFS;
    case EAFNOSUPPORT: return XNET_EAFNOSUPPORT;
    case ENOTSOCK: return XNET_ENOTSOCK;
    case ECONNREFUSED: return XNET_ECONNREFUSED;
    case EADDRINUSE: return XNET_EADDRINUSE;
    case ECONNABORTED: return XNET_ECONNABORTED;
    case ENETUNREACH: return XNET_ENETUNREACH;
    case ENETDOWN: return XNET_ENETDOWN;
    case ETIMEDOUT: return XNET_ETIMEDOUT;
    case EHOSTUNREACH: return XNET_EHOSTUNREACH;
    case EINPROGRESS: return XNET_EINPROGRESS;
    case EALREADY: return XNET_EALREADY;
    case EISCONN: return XNET_EISCONN;
    case ENOTCONN: return XNET_ENOTCONN;
    default: return XNET_EIO;
  }
}

// Run this once per failure, directly after the lwIP call: a second run would read a kit number as
// a host one, and another call in between could change errno.
template <typename T>
T done(T result) {
  if (result < 0) errno = kitErrno(errno);
  return result;
}

// Takes a number already in the kit's numbering, so the result must not go through done.
int fail(int e) {
  errno = e;
  return -1;
}

bool running() { return xnet_running() != 0; }

// Port and address are copied without swapping, so both records hold them in the same byte order.
sockaddr_in toLwip(const xnet_sockaddr *a) {
  sockaddr_in s{};
  s.sin_len = sizeof s;
  s.sin_family = a->sin_family;
  s.sin_port = a->sin_port;
  s.sin_addr.s_addr = a->sin_addr;
  return s;
}

void fromLwip(const sockaddr_in &s, xnet_sockaddr *a, unsigned *len) {
  // A caller that passes no record or no length gets no address back, and its call still succeeds.
  if (!a || !len) return;
  xnet_sockaddr k{};
  k.sin_len = 0;
  k.sin_family = s.sin_family;
  k.sin_port = s.sin_port;
  k.sin_addr = s.sin_addr.s_addr;
  // Copies no more than the caller's room; the full size reported afterwards shows whether the
  // record was cut.
  std::memcpy(a, &k, *len < sizeof k ? *len : sizeof k);
  *len = sizeof k;
}

// The kit's (level, option) as lwIP's; false when the kit has no such option.
bool lwipOption(int level, int option, int &lwLevel, int &lwOption) {
  // lwLevel is set before the option is known, so the outputs count only on true.
  if (level == XNET_SOL_SOCKET) {
    lwLevel = SOL_SOCKET;
    switch (option) {
      case XNET_SO_REUSEADDR: lwOption = SO_REUSEADDR; return true;
      case XNET_SO_KEEPALIVE: lwOption = SO_KEEPALIVE; return true;
      case XNET_SO_BROADCAST: lwOption = SO_BROADCAST; return true;
      case XNET_SO_RCVTIMEO: lwOption = SO_RCVTIMEO; return true;
      case XNET_SO_TYPE: lwOption = SO_TYPE; return true;
      default: return false;
    }
  }
  if (level == XNET_IPPROTO_TCP) {
    lwLevel = IPPROTO_TCP;
    switch (option) {
      case XNET_TCP_NODELAY: lwOption = TCP_NODELAY; return true;
      case XNET_TCP_KEEPCNT: lwOption = TCP_KEEPCNT; return true;
      case XNET_TCP_KEEPIDLE: lwOption = TCP_KEEPIDLE; return true;
      case XNET_TCP_KEEPINTVL: lwOption = TCP_KEEPINTVL; return true;
      default: return false;
    }
  }
  if (level == XNET_IPPROTO_IP) {
    lwLevel = IPPROTO_IP;
    switch (option) {
      case XNET_IP_ADD_MEMBERSHIP: lwOption = IP_ADD_MEMBERSHIP; return true;
      case XNET_IP_DROP_MEMBERSHIP: lwOption = IP_DROP_MEMBERSHIP; return true;
      default: return false;
    }
  }
  return false;
}

bool validSocket(int s) { return s >= 0 && s < XNET_MAX_SOCKETS; }

}  // namespace

namespace xnet {
void closeAllSockets() {
  // For a number not in use the close just fails, and the result is dropped. xnet_shutdown calls
  // this before it parks the stack's thread.
  for (int s = 0; s < XNET_MAX_SOCKETS; ++s) lwip_close(s);
}
}  // namespace xnet

extern "C" {

int xnet_socket(int domain, int type, int protocol) {
  if (!running()) return fail(XNET_ENETDOWN);
  if (domain != XNET_AF_INET) return fail(XNET_EAFNOSUPPORT);
  if (type != XNET_SOCK_STREAM && type != XNET_SOCK_DGRAM) return fail(XNET_EINVAL);
  const int s = done(lwip_socket(AF_INET, type == XNET_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM, protocol));
  // A number past the kit's range is closed again, or it would stay open where closeAllSockets and
  // xnet_select don't reach. A failed call gives -1 and goes straight to the return.
  if (s >= XNET_MAX_SOCKETS) {
    lwip_close(s);
    return fail(XNET_EMFILE);
  }
  return s;
}

int xnet_bind(int s, const xnet_sockaddr *addr, unsigned len) {
  // Checked first, as toLwip reads the record's fields.
  if (!addr || len < sizeof(xnet_sockaddr)) return fail(XNET_EINVAL);
  const sockaddr_in a = toLwip(addr);
  return done(lwip_bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a));
}

int xnet_listen(int s, int backlog) { return done(lwip_listen(s, backlog)); }

int xnet_accept(int s, xnet_sockaddr *addr, unsigned *len) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  int r;
  // lwIP hands the listener a connection that died half-open (a stranger's SYN, say) as an aborted
  // accept; the program never saw that connection, so the kit waits for the next one.
  do {
    // lwip_accept may overwrite the length, so each round sets it afresh.
    n = sizeof a;
    r = lwip_accept(s, reinterpret_cast<sockaddr *>(&a), &n);
  } while (r < 0 && errno == ECONNABORTED);
  // Translated after the loop, which compares errno with the host's ECONNABORTED.
  r = done(r);
  if (r >= 0) fromLwip(a, addr, len);
  return r;
}

int xnet_connect(int s, const xnet_sockaddr *addr, unsigned len) {
  if (!addr || len < sizeof(xnet_sockaddr)) return fail(XNET_EINVAL);
  const sockaddr_in a = toLwip(addr);
  return done(lwip_connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a));
}

long xnet_send(int s, const void *data, size_t len, int flags) { return done(lwip_send(s, data, len, flags)); }

long xnet_sendto(int s, const void *data, size_t len, int flags, const xnet_sockaddr *to, unsigned tolen) {
  if (!to || tolen < sizeof(xnet_sockaddr)) return fail(XNET_EINVAL);
  const sockaddr_in a = toLwip(to);
  return done(lwip_sendto(s, data, len, flags, reinterpret_cast<const sockaddr *>(&a), sizeof a));
}

long xnet_recv(int s, void *buf, size_t len, int flags) { return done(lwip_recv(s, buf, len, flags)); }

long xnet_recvfrom(int s, void *buf, size_t len, int flags, xnet_sockaddr *from, unsigned *fromlen) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const long r = done(lwip_recvfrom(s, buf, len, flags, reinterpret_cast<sockaddr *>(&a), &n));
  // On an error the caller's record and length stay as they were.
  if (r >= 0) fromLwip(a, from, fromlen);
  return r;
}

int xnet_select(int nfds, xnet_fd_set *readset, xnet_fd_set *writeset, xnet_fd_set *exceptset,
                xnet_timeval *timeout) {
  // nfds is one above the highest socket, so XNET_MAX_SOCKETS itself is allowed.
  if (nfds < 0 || nfds > XNET_MAX_SOCKETS) return fail(XNET_EINVAL);
  fd_set sets[3];
  xnet_fd_set *kit[3] = {readset, writeset, exceptset};
  // Each set is rebuilt socket by socket, so the kit's layout and lwIP's need not agree.
  for (int i = 0; i < 3; ++i) {
    FD_ZERO(&sets[i]);
    if (kit[i])
      for (int s = 0; s < nfds; ++s)
        if (XNET_FD_ISSET(s, kit[i])) FD_SET(s, &sets[i]);
  }
  // lwIP gets a copy of the timeout; a null one is passed on as null and waits without limit.
  timeval t{};
  if (timeout) {
    t.tv_sec = timeout->tv_sec;
    t.tv_usec = timeout->tv_usec;
  }
  const int r = done(lwip_select(nfds, readset ? &sets[0] : nullptr, writeset ? &sets[1] : nullptr,
                                 exceptset ? &sets[2] : nullptr, timeout ? &t : nullptr));
  // A failure leaves the program's sets as they were passed in.
  if (r < 0) return r;
  for (int i = 0; i < 3; ++i) {
    if (!kit[i]) continue;
    // Cleared whole, so afterwards a set holds just the ready sockets below nfds.
    XNET_FD_ZERO(kit[i]);
    for (int s = 0; s < nfds; ++s)
      if (FD_ISSET(s, &sets[i])) XNET_FD_SET(s, kit[i]);
  }
  return r;
}

int xnet_setsockopt(int s, int level, int option, const void *value, unsigned len) {
  int lwLevel = 0, lwOption = 0;
  if (!value) return fail(XNET_EFAULT);
  if (!lwipOption(level, option, lwLevel, lwOption)) return fail(XNET_ENOPROTOOPT);
  // The level is tested too, since an option number has its meaning only within its level. The
  // time is rebuilt field by field, as the two timeval records may differ in size.
  if (lwOption == SO_RCVTIMEO && lwLevel == SOL_SOCKET) {
    if (len < sizeof(xnet_timeval)) return fail(XNET_EINVAL);
    xnet_timeval k;
    std::memcpy(&k, value, sizeof k);
    timeval t{};
    t.tv_sec = k.tv_sec;
    t.tv_usec = k.tv_usec;
    return done(lwip_setsockopt(s, lwLevel, lwOption, &t, sizeof t));
  }
  // Other values go through as raw bytes, so the kit's records for them, such as the one for
  // multicast membership, must have lwIP's layout.
  return done(lwip_setsockopt(s, lwLevel, lwOption, value, len));
}

int xnet_getsockopt(int s, int level, int option, void *value, unsigned *len) {
  int lwLevel = 0, lwOption = 0;
  if (!value || !len) return fail(XNET_EFAULT);
  if (!lwipOption(level, option, lwLevel, lwOption)) return fail(XNET_ENOPROTOOPT);
  socklen_t n = *len;
  const int r = done(lwip_getsockopt(s, lwLevel, lwOption, value, &n));
  // The type comes back in lwIP's numbers. What isn't a stream is reported as a datagram socket,
  // which fits the two kinds xnet_socket makes.
  if (r == 0 && lwOption == SO_TYPE && lwLevel == SOL_SOCKET && n == sizeof(int)) {
    int type;
    std::memcpy(&type, value, sizeof type);
    type = type == SOCK_STREAM ? XNET_SOCK_STREAM : XNET_SOCK_DGRAM;
    std::memcpy(value, &type, sizeof type);
  }
  *len = n;
  return r;
}

int xnet_close(int s) {
  if (!validSocket(s)) return fail(XNET_EBADF);
  // lwIP 2.1.3 trips its own assertion ("netconn marked closed") when a listener goes with
  // connections the program never accepted: they are taken off first, under the core lock so that
  // none completes in between, and closed after the listener.
  std::vector<int> pending;
  // Declared outside the block, as both are needed after the lock is released.
  int r, e;
  {
    xnet::CoreLock lock;
    int listening = 0;
    socklen_t n = sizeof listening;
    if (lwip_getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening) {
      int on = 1;
      // Non-blocking, so the loop below ends at an empty queue instead of waiting for a connection
      // with the lock held.
      lwip_ioctl(s, FIONBIO, &on);
      // An aborted connection gives -1 but may have live ones behind it, so the loop goes on;
      // another error ends it.
      for (int c; (c = lwip_accept(s, nullptr, nullptr)) >= 0 || errno == ECONNABORTED;)
        if (c >= 0) pending.push_back(c);
    }
    r = lwip_close(s);
    // Saved at once, because the closes of the pending connections may change errno. It is put
    // back below so that done translates the outcome for s itself.
    e = errno;
  }
  for (const int c : pending) lwip_close(c);
  errno = e;
  return done(r);
}

int xnet_ioctl(int s, long request, void *arg) {
  if (request != XNET_FIONBIO || !arg) return fail(XNET_EINVAL);
  return done(lwip_ioctl(s, FIONBIO, arg));
}

uint32_t xnet_inet_addr(const char *text) {
  if (!text) return 0xFFFFFFFFu;
  ip4_addr_t a;
  return ip4addr_aton(text, &a) ? ip4_addr_get_u32(&a) : 0xFFFFFFFFu;
}

int xnet_sockets_in_use(void) {
  if (!running()) return 0;
  int n = 0;
  for (int s = 0; s < XNET_MAX_SOCKETS; ++s) {
    int type;
    socklen_t len = sizeof type;
    // The probe below fails for a number not in use. errno is put back, so counting leaves no
    // trace for the program.
    const int saved = errno;
    if (lwip_getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0) ++n;
    errno = saved;
  }
  return n;
}

}  // extern "C"
