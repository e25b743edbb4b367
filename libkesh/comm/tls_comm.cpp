#include "kesh/tls_comm.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstring>

#include "core/settings.h"
#include "kesh/error.h"
#include "kesh/osa_net.h"
#include "kesh/random.h"
#include "kesh/srequest.h"
#include "kesh/system.h"
#include "kesh/util.h"

namespace kesh {

// These suites are left out, not offered: offered_suites() drops each id listed here, for client
// and server alike.
const int tls_comm::m_ciphersuites[] = {0xC006, 0xC010, 0xC03B, 0xC03A, 0xC039, 0x00B5, 0x00B4, 0x002D, 0x003B, 0x0002,
                                        0x0001, 0xC00B, 0xC001, 0x00B9, 0x00B8, 0x002E, 0x00B1, 0x00B0, 0x002C};

namespace {

// Every suite mbedTLS supports, in its order, but the excluded ones; terminated by 0.
const int* offered_suites() {
  // Static because mbedtls_ssl_conf_ciphersuites() keeps the pointer instead of copying the list,
  // so the list must outlive the configuration.
  static std::vector<int> list = [] {
    std::vector<int> l;
    for (const int* s = mbedtls_ssl_list_ciphersuites(); *s; ++s)
      if (std::find(std::begin(tls_comm::m_ciphersuites), std::end(tls_comm::m_ciphersuites), *s) ==
          std::end(tls_comm::m_ciphersuites))
        l.push_back(*s);
    l.push_back(0);
    return l;
  }();
  return list.data();
}

// Repeats an mbedTLS call while it asks to be called again.
template <typename F>
int retrying(F&& call) {
  // mbedTLS wants an interrupted write repeated with the same arguments, so the callable must not
  // change them between tries.
  int r;
  do r = call();
  while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
  return r;
}

std::string verify_text(uint32_t flags) {
  char info[512] = "";
  mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
  std::string s = info;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// mbedTLS calls this for each certificate in the peer's chain, with depth 0 for the peer's own.
// The verdict travels in flags, where a cleared bit no longer counts against the peer; returning 0
// only says that the callback itself did not fail.
int verify_cn_custom(void* endpoint, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* self = static_cast<tls_comm*>(endpoint);
  const certificate c(crt->raw);
  KESH_LOG(LOG_DEBUG, ">>> Peer(%d) '%s'(%s), verification flags = %x", depth, c.short_name().c_str(),
           c.fp().short_hex().c_str(), unsigned(*flags));
  if (*flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) {
    KESH_LOG(LOG_DEBUG, ">>> CN doesn't match, ignore");
    *flags &= ~uint32_t(MBEDTLS_X509_BADCERT_CN_MISMATCH);
  }
  if (*flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    KESH_LOG(LOG_DEBUG, ">>> Not signed by trusted root");
    // has_signed(c) on the certificate itself is the test for self-signed. In SECMODE_ENFORCED the
    // flag stays set.
    if (security_mode() != SECMODE_ENFORCED && c.short_name() == "null" && c.has_signed(c)) {
      KESH_LOG(LOG_DEBUG, ">>> Accept self-signed null certificate");
      *flags &= ~uint32_t(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
    }
  }
  // Only a peer certificate without remaining flags becomes m_peer. The host text turns into "name
  // (host)", so m_peer_host has to be set before the handshake.
  if (depth == 0 && *flags == 0) {
    KESH_LOG(LOG_DEBUG, ">>> Set peer certificate as %s", c.short_name().c_str());
    self->m_peer = c;
    if (c.short_name() == "null")
      KESH_LOG(LOG_DEBUG, "Peer offered a null certificate");
    else
      self->m_peer_host = c.short_name() + " (" + self->m_peer_host + ")";
  }
  return 0;
}

// A null identity is treated as "null", which means no certificate of its own. The random source
// is set here once for both roles.
tls_comm::tls_comm(storage& ks, const char* identity) : m_identity(identity ? identity : "null") {
  KESH_LOG(LOG_DEBUG, "%s: %s", "tls_comm", m_identity.c_str());
  mbedtls_ssl_config_init(&m_conf);
  setup_tls_keys(ks, identity);
  mbedtls_ssl_conf_rng(&m_conf, random::rng, &random::sysrand());
}

// Exceptions from disconnect() are swallowed because one leaving a destructor would terminate the
// program. The session goes before m_conf, which it points to. The sockets are freed here as well,
// since disconnect() frees the data socket only after a finished handshake.
tls_comm::~tls_comm() {
  KESH_LOG(LOG_DEBUG, "%s", "cleanup_common");
  try {
    if (m_peer_port != -1) disconnect();
  } catch (...) {
  }
  free_session();
  osa_net_free(&m_data);
  osa_net_free(&m_listen);
  mbedtls_ssl_config_free(&m_conf);
  if (m_own_key) delete m_key;
  m_chain.clear();
}

// Without roots the endpoint runs with peer verification off; otherwise the first root is the
// trust anchor. An unknown identity only warns and leaves m_chain empty, but a certificate without
// its private key is an error, as no handshake could use it.
void tls_comm::setup_tls_keys(storage& ks, const char* identity) {
  const std::vector<const certificate*> roots = ks.roots();
  if (roots.empty()) {
    KESH_LOG(LOG_WARNING, "tls_comm: no root found, set unsecure mode");
    m_no_root = true;
  } else {
    KESH_LOG(LOG_DEBUG, "There are %u roots", unsigned(roots.size()));
    m_root = *roots.front();
    KESH_LOG(LOG_DEBUG, "Use '%s'(%s) as root of trust", m_root.short_name().c_str(), m_root.fp().short_hex().c_str());
  }
  if (!identity || std::strcmp(identity, "null") == 0) return;
  const int at = ks.find(identity, ST_CERTIFICATE);
  if (at < 0) {
    KESH_LOG(LOG_WARNING, "did not find identity '%s'", identity);
    return;
  }
  KESH_LOG(LOG_DEBUG, "Build trust chain for '%s'", identity);
  m_chain = ks.cert_chain(ks.get<certificate>(unsigned(at)), true);
  KESH_LOG(LOG_DEBUG, "Cert chain of %u CAs ending at %s(%s)", unsigned(m_chain.size()), m_root.short_name().c_str(),
           m_root.fp().short_hex().c_str());
  const int key = ks.find(identity, ST_PRIVATE_KEY);
  if (key < 0) KESH_FAIL("Trying to get a non-existent element (%u)", unsigned(key));
  m_key = dynamic_cast<pkeyif*>(ks.get(unsigned(key)));
  if (!m_key) KESH_FAIL("wrong type at pos %u", unsigned(key));
  m_own_key = true;
  // mbedTLS sends the list that hangs off the certificate it is given, so the rest of the chain is
  // linked to the front one.
  for (size_t i = 1; i < m_chain.size(); ++i) m_chain.front().chain_append(m_chain[i]);
}

void tls_comm::free_session() {
  if (m_ssl_init) mbedtls_ssl_free(&m_ssl);
  m_ssl_init = false;
  m_ready = false;
}

// Call it only when m_conf is complete, because the session works from that configuration.
// m_ssl_init is set before the setup call so that free_session() also releases a context whose
// setup failed.
void tls_comm::new_session() {
  free_session();
  mbedtls_ssl_init(&m_ssl);
  m_ssl_init = true;
  KESH_MBEDTLS(mbedtls_ssl_setup(&m_ssl, &m_conf));
}

void tls_comm::attach() {
  mbedtls_ssl_set_bio(&m_ssl, &m_data, osa_tls_send, osa_tls_recv, osa_tls_recv_timeout);
}

void tls_comm::set_read_timeout(unsigned ms) {
  mbedtls_ssl_conf_read_timeout(&m_conf, ms);
}

// A connectFn opens the socket in m_data in place of osa_tls_connect(); host and port then serve
// only as the peer's description. With a root, the server's certificate must verify or the
// handshake fails; a client certificate is offered only if there is a chain.
std::string tls_comm::connect(const char* host, int port, connect_function connectFn) {
  KESH_LOG(LOG_DEBUG, "CLIENT: %s TLS connect to %s:%d", m_identity.c_str(), host ? host : "", port);
  KESH_MBEDTLS(mbedtls_ssl_config_defaults(&m_conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT));
  mbedtls_ssl_conf_ciphersuites(&m_conf, offered_suites());
  if (m_no_root) {
    mbedtls_ssl_conf_authmode(&m_conf, MBEDTLS_SSL_VERIFY_NONE);
  } else {
    mbedtls_ssl_conf_authmode(&m_conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    KESH_LOG(LOG_DEBUG, "Use '%s' as root of trust", m_root.short_name().c_str());
    mbedtls_ssl_conf_ca_chain(&m_conf, const_cast<mbedtls_x509_crt*>(m_root.crt()), nullptr);
  }
  mbedtls_ssl_conf_verify(&m_conf, verify_cn_custom, this);
  if (m_chain.empty()) {
    KESH_LOG(LOG_DEBUG, "Provide no client certificate");
  } else {
    KESH_LOG(LOG_DEBUG, "Provide client certificate '%s'", m_chain.front().short_name().c_str());
    KESH_MBEDTLS(
        mbedtls_ssl_conf_own_cert(&m_conf, const_cast<mbedtls_x509_crt*>(m_chain.front().crt()), m_key->pk_context()));
  }
  new_session();
  KESH_LOG(LOG_DEBUG, "CLIENT: Connecting to '%s:%d'...", host ? host : "", port);
  KESH_MBEDTLS(connectFn ? connectFn(m_data) : osa_tls_connect(&m_data, host, port));
  m_peer_host = host ? host : "";
  m_peer_port = port;
  KESH_LOG(LOG_DEBUG, "CLIENT: Connected!");
  attach();
  KESH_LOG(LOG_DEBUG, "CLIENT: calling mbedtls_ssl_handshake");
  KESH_MBEDTLS(retrying([&] { return mbedtls_ssl_handshake(&m_ssl); }));
  m_ready = true;
  KESH_LOG(LOG_DEBUG, "CLIENT: TLS handshake finished!");
  // mbedTLS reports -1 when no verification result is available. Other failures need no test with
  // VERIFY_REQUIRED, which has already ended the handshake on them.
  const uint32_t result = mbedtls_ssl_get_verify_result(&m_ssl);
  if (result == uint32_t(-1)) {
    KESH_LOG(LOG_ERROR, "CLIENT: TLS cert verification error: %s", verify_text(result).c_str());
    KESH_FAIL("CLIENT: TLS cert verification error: %s", verify_text(result).c_str());
  }
  return m_peer_host;
}

// Without a chain it issues a temporary certificate named "null", the name verify_cn_custom()
// looks for, and keeps it in m_chain, so a later listen() uses it again. The session is made last,
// after the whole configuration is set.
void tls_comm::listen(int port) {
  KESH_LOG(LOG_DEBUG, "%s", "listen");
  KESH_MBEDTLS(mbedtls_ssl_config_defaults(&m_conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT));
  mbedtls_ssl_conf_ciphersuites(&m_conf, offered_suites());
  if (m_chain.empty()) {
    KESH_LOG(LOG_DEBUG, "Generate temporary server certificate");
    if (m_own_key) delete m_key;
    pkey* key = pkey::generate(false);
    m_key = key;
    m_own_key = true;
    srequest request("CN=null", key);
    // Without an end: a fixed end would already lie in the past for a certificate made today.
    const certificate issuer = key->self_sign(request, -1, certificate::profile(0));
    m_chain = {key->sign(request, certificate::profile(5), issuer, -1, "")};
  }
  if (m_no_root) {
    mbedtls_ssl_conf_authmode(&m_conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_ca_chain(&m_conf, const_cast<mbedtls_x509_crt*>(m_chain.front().crt()), nullptr);
  } else {
    // OPTIONAL lets the handshake finish without a valid client certificate, leaving the decision
    // to accept() and its allow argument.
    mbedtls_ssl_conf_authmode(&m_conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    KESH_LOG(LOG_DEBUG, "Use '%s' as root of trust", m_root.short_name().c_str());
    mbedtls_ssl_conf_ca_chain(&m_conf, const_cast<mbedtls_x509_crt*>(m_root.crt()), nullptr);
    mbedtls_ssl_conf_verify(&m_conf, verify_cn_custom, this);
    KESH_LOG(LOG_DEBUG, "Setup trust chain of %u certificates, root=%s(%s)", unsigned(m_chain.size()),
             m_root.short_name().c_str(), m_root.fp().short_hex().c_str());
  }
  KESH_LOG(LOG_DEBUG, "Use '%s' as server certificate", m_chain.front().short_name().c_str());
  KESH_MBEDTLS(
      mbedtls_ssl_conf_own_cert(&m_conf, const_cast<mbedtls_x509_crt*>(m_chain.front().crt()), m_key->pk_context()));
  new_session();
  KESH_LOG(LOG_DEBUG, "listening port '%d'...", port);
  KESH_MBEDTLS(osa_net_listen(&m_listen, "0.0.0.0", port));
}

// Waits for one client and performs the handshake. Unless allow is true, a verify result other
// than 0 is an error; with allow it is only logged and the connection is kept.
std::string tls_comm::accept(bool allow) {
  KESH_LOG(LOG_DEBUG, "accept(): calling mbedtls_net_accept() as %s", m_identity.c_str());
  unsigned char address[4] = {};
  unsigned length = 0;
  KESH_MBEDTLS(osa_tls_accept(&m_listen, &m_data, address, sizeof address, &length));
  // listen() made the session for the first client; disconnect() frees it, so later clients need a
  // new one.
  if (!m_ssl_init) new_session();
  if (length == 4) m_peer_host = fmt("%hhu.%hhu.%hhu.%hhu", address[0], address[1], address[2], address[3]);
  attach();
  // Not the client's real port: any value but -1 marks the endpoint as connected for disconnect().
  m_peer_port = 1;
  KESH_LOG(LOG_DEBUG, "SERVER: calling mbedtls_ssl_handshake");
  const int r = retrying([&] { return mbedtls_ssl_handshake(&m_ssl); });
  KESH_LOG(LOG_DEBUG, "SERVER: TLS handshake %s", r == 0 ? "finished" : "failed");
  if (r != 0) {
    m_ready = false;
    KESH_MBEDTLS(r);
  }
  m_ready = true;
  const uint32_t result = mbedtls_ssl_get_verify_result(&m_ssl);
  if (result != 0) {
    if (!allow) {
      KESH_LOG(LOG_ERROR, "SERVER: TLS error: %s", verify_text(result).c_str());
      KESH_FAIL("SERVER: TLS error: %s", verify_text(result).c_str());
    }
    KESH_LOG(LOG_DEBUG, "Client didn't provide certificate or TLS error %s", verify_text(result).c_str());
  }
  return m_peer_host;
}

// A message of 300 bytes is preceded by 00 00 01 2C. The result counts the data without these 4
// bytes.
int tls_comm::send(const kesh_gsl::span<unsigned char const>& data) {
  const uint32_t n = uint32_t(data.size());
  const unsigned char length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  if (!m_ready) KESH_FAIL("tls_comm::send_nolen called without any connection");
  if (retrying([&] { return mbedtls_ssl_write(&m_ssl, length, 4); }) != 4) KESH_FAIL("send error (frame-len)");
  send_nolen(data);
  return int(n);
}

// The terminating null is not sent; the receiver knows the end from the length.
int tls_comm::send(const char* text) {
  if (!text) KESH_FAIL("Invalid argument");
  return send(kesh_gsl::span<unsigned char const>(reinterpret_cast<const unsigned char*>(text), std::strlen(text)));
}

// mbedtls_ssl_write() may take only part of the data, such as one record's worth, so the loop goes
// on behind what was taken.
void tls_comm::send_nolen(const kesh_gsl::span<unsigned char const>& data) {
  if (!m_ready) KESH_FAIL("tls_comm::send_nolen called without any connection");
  size_t done = 0;
  while (done < data.size()) {
    const int r = retrying([&] { return mbedtls_ssl_write(&m_ssl, data.data() + done, data.size() - done); });
    if (r < 0) lib::throw_mbedtls_error(r, __FILE__, __LINE__);
    done += size_t(r);
  }
}

unsigned tls_comm::receive_len() {
  if (!m_ready) KESH_FAIL("receive called without any connection");
  unsigned char b[4];
  unsigned got = 0;
  // The four bytes may come in more than one record.
  while (got < 4) {
    const int r = retrying([&] { return mbedtls_ssl_read(&m_ssl, b + got, 4 - got); });
    if (r < 0) lib::throw_mbedtls_error(r, __FILE__, __LINE__);
    if (r == 0) KESH_FAIL("recv error (expected %u bytes, got %u bytes", 4u, got);
    got += unsigned(r);
  }
  // The casts come before the shifts because a byte of 128 or more, promoted to int, would not fit
  // when shifted by 24.
  return unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3];
}

// Returns only with all count bytes in the buffer; a connection that ends earlier is an error. A
// count of 0 reads nothing.
void tls_comm::receive_nolen(unsigned char* buffer, unsigned count) {
  if (!m_ready) KESH_FAIL("receive called without any connection");
  unsigned got = 0;
  while (got < count) {
    const int r = retrying([&] { return mbedtls_ssl_read(&m_ssl, buffer + got, count - got); });
    if (r < 0) lib::throw_mbedtls_error(r, __FILE__, __LINE__);
    if (r == 0) KESH_FAIL("connection closed after %u of %u bytes", got, count);
    got += unsigned(r);
  }
}

// The size is checked before reading, so a message that is too large fails as a whole and its data
// stays unread in the stream.
unsigned tls_comm::receive_data(const kesh_gsl::span<unsigned char>& buffer, unsigned count) {
  if (buffer.size() < count) KESH_FAIL("read buffer too small (%u, peer sends %u)", unsigned(buffer.size()), count);
  receive_nolen(buffer.data(), count);
  return count;
}

int tls_comm::receive(const kesh_gsl::span<unsigned char>& buffer) {
  return int(receive_data(buffer, receive_len()));
}

std::vector<unsigned char> tls_comm::receive_b() {
  // The length is the peer's: it is bounded before anything is allocated.
  const unsigned length = receive_len();
  if (length > settings::kMaxTlsFrame)
    KESH_FAIL("frame of %u bytes refused (at most %u)", length, settings::kMaxTlsFrame);
  std::vector<unsigned char> v(length, 0);
  if (!v.empty()) receive_data(kesh_gsl::span<unsigned char>(v.data(), v.size()), unsigned(v.size()));
  return v;
}

// The close notification needs session and socket, so it goes out before both are freed. The
// listening socket stays open, and accept() can take another client.
void tls_comm::disconnect() {
  KESH_LOG(LOG_DEBUG, "%s", "disconnect");
  if (m_peer_port == -1) {
    KESH_LOG(LOG_DEBUG, "tls_comm::disconnect: already disconnected");
    if (m_ssl_init) mbedtls_ssl_session_reset(&m_ssl);
    return;
  }
  m_peer_host.clear();
  m_peer_port = -1;
  if (m_ready) {
    mbedtls_ssl_close_notify(&m_ssl);
    free_session();
    osa_net_free(&m_data);
  }
  KESH_LOG(LOG_DEBUG, "disconnected");
}

int tls_comm::renew_listen_socket() {
  if (m_listen >= 0) {
    osa_net_free(&m_listen);
    m_listen = osa_net_socket(OSA_NET_TCP);
  }
  return m_listen;
}

// Replaces a socket only if there is one; otherwise the negative value is returned unchanged.
int tls_comm::renew_data_socket() {
  if (m_data >= 0) {
    osa_net_free(&m_data);
    m_data = osa_net_socket(OSA_NET_TCP);
  }
  return m_data;
}

namespace stream {

// Hands out at most the m_left bytes still due, so it does not run into the next message. With 10
// left, reads of 8 return 8, 2 and then 0, and only that last one sets m_eof.
unsigned tls::read(unsigned char* buffer, unsigned length) {
  const unsigned n = std::min(length, m_left);
  if (n == 0) {
    m_eof = true;
    return 0;
  }
  m_endpoint->receive_nolen(buffer, n);
  m_left -= n;
  return n;
}

}  // namespace stream
}  // namespace kesh
