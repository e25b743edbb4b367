// The TLS endpoint over the library's sockets: trust and identity from a keystore, messages framed
// by a 4-byte big-endian length, raw byte runs without framing, and a pull stream of raw bytes.
#pragma once

#include <mbedtls/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "kesh/certificate.h"
#include "kesh/comm.h"
#include "kesh/pkey.h"
#include "kesh/storage.h"
#include "kesh/stream.h"

namespace kesh {

class tls_comm : public comm {
 public:
  tls_comm(storage& ks, const char* identity);
  ~tls_comm() override;
  tls_comm(const tls_comm&) = delete;
  tls_comm& operator=(const tls_comm&) = delete;

  void setup_tls_keys(storage& ks, const char* identity);
  void listen(int port) override;
  std::string accept(bool allowWithoutCertificate) override;
  std::string connect(const char* host, int port, connect_function connect) override;
  int send(const kesh_gsl::span<unsigned char const>& data) override;
  int send(const char* text);
  void send_nolen(const kesh_gsl::span<unsigned char const>& data);
  int receive(const kesh_gsl::span<unsigned char>& buffer) override;
  using comm::receive;
  unsigned receive_len();
  unsigned receive_data(const kesh_gsl::span<unsigned char>& buffer, unsigned count);
  std::vector<unsigned char> receive_b();
  void receive_nolen(unsigned char* buffer, unsigned count);
  void disconnect() override;
  int renew_listen_socket() override;
  int renew_data_socket() override;
  int listen_socket() override { return m_listen; }
  int data_socket() override { return m_data; }
  bool is_connected() override { return m_ready; }

  // The largest frame receive_b takes: commands and replies are small, files come unframed.
  static constexpr unsigned kMaxFrame = 1u << 20;

  // The suites never offered or accepted: every NULL-encryption suite.
  static const int m_ciphersuites[];

 private:
  friend int verify_cn_custom(void* endpoint, mbedtls_x509_crt* crt, int depth, uint32_t* flags);
  void new_session();
  void attach();
  void handshake();
  void free_session();

  std::string m_identity;
  bool m_no_root = false;
  mbedtls_ssl_config m_conf;
  bool m_ready = false;
  pkeyif* m_key = nullptr;
  bool m_own_key = false;
  certificate m_root;
  std::vector<certificate> m_chain;
  certificate m_peer;
  int m_listen = -1;
  int m_data = -1;
  mbedtls_ssl_context m_ssl;
  bool m_ssl_init = false;
};

// mbedTLS's verification callback: ignores a name mismatch and, outside the enforced mode, accepts
// a self-signed certificate named "null"; keeps the peer's certificate.
int verify_cn_custom(void* endpoint, mbedtls_x509_crt* crt, int depth, uint32_t* flags);

namespace stream {

// count raw bytes of a TLS session as a pull stream.
class tls : public streamer {
 public:
  tls(tls_comm* endpoint, unsigned count) : m_endpoint(endpoint), m_left(count) {}
  unsigned read(unsigned char* buffer, unsigned length) override;
  bool eof() override { return m_left == 0; }
  int size() override { return -1; }
  unsigned left() const { return m_left; }

 private:
  tls_comm* m_endpoint;
  unsigned m_left;
};

}  // namespace stream
}  // namespace kesh
