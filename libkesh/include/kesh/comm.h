// Message transports: one object is one endpoint that can listen, accept, connect, send and receive
// byte messages and tell its peer. udp_comm is the datagram endpoint; tls_comm (tls_comm.h) the TLS one.
#pragma once

#include <functional>
#include <string>

#include "kesh/span.h"

namespace kesh {

class comm {
 public:
  using connect_function = std::function<int(int&)>;

  virtual void listen(int port) = 0;
  virtual std::string accept(bool allowWithoutCertificate) = 0;
  virtual std::string connect(const char* host, int port, connect_function connect) = 0;
  virtual int send(const kesh_gsl::span<unsigned char const>& data) = 0;
  virtual int receive(const kesh_gsl::span<unsigned char>& buffer) = 0;
  virtual void disconnect() = 0;
  virtual ~comm() = default;
  virtual int renew_listen_socket() = 0;
  virtual int renew_data_socket() = 0;
  virtual int listen_socket() = 0;
  virtual int data_socket() = 0;
  virtual std::string peer_host() { return m_peer_host; }
  virtual int peer_port() { return m_peer_port; }
  virtual bool is_connected() = 0;

  int send_bytes(const void* data, unsigned length);
  int receive_bytes(void* buffer, unsigned length);
  // One message of at most 1024 bytes, as text.
  std::string receive();

 protected:
  std::string m_peer_host;
  int m_peer_port = -1;
};

class udp_comm : public comm {
 public:
  // Waits until the network stack gives a socket.
  udp_comm();
  ~udp_comm() override;

  void listen(int port) override;
  std::string accept(bool allowWithoutCertificate) override;
  std::string connect(const char* host, int port, connect_function connect) override;
  int send(const kesh_gsl::span<unsigned char const>& data) override;
  int receive(const kesh_gsl::span<unsigned char>& buffer) override;
  using comm::receive;
  void disconnect() override;
  int renew_listen_socket() override;
  int renew_data_socket() override { return -1; }
  int listen_socket() override { return m_socket; }
  int data_socket() override { return -1; }
  bool is_connected() override { return false; }
  // Closes the socket: a receive blocked on it returns with a failure.
  void close_socket();

 private:
  int m_socket = -1;
};

}  // namespace kesh
