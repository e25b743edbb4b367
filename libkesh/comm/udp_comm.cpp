/*
 * Carries bytes over UDP behind the general comm interface, with byte and string helpers that wrap
 * the span-based send and receive. The peer is just a remembered host and port: connect sets it, a
 * successful receive replaces it with the sender, and send reads it, so a reply goes to whoever
 * wrote last. Failures are mostly raised through KESH_FAIL rather than returned.
 */
#include <string>
#include <vector>

#include "kesh/comm.h"
#include "kesh/error.h"
#include "kesh/osa_net.h"
#include "kesh/osa_process.h"
#include "kesh/util.h"
#include "xnet/xnet.h"

namespace kesh {

int comm::send_bytes(const void* data, unsigned length) {
  return send(kesh_gsl::span<unsigned char const>(static_cast<const unsigned char*>(data), length));
}

int comm::receive_bytes(void* buffer, unsigned length) {
  return receive(kesh_gsl::span<unsigned char>(static_cast<unsigned char*>(buffer), length));
}

std::string comm::receive() {
  // At most 1024 bytes are taken per call. The string is built with an explicit length, so zero
  // bytes inside the data survive.
  std::vector<unsigned char> buffer(1024);
  const int n = receive(kesh_gsl::span<unsigned char>(buffer.data(), buffer.size()));
  return std::string(reinterpret_cast<const char*>(buffer.data()), size_t(n > 0 ? n : 0));
}

udp_comm::udp_comm() {
  while ((m_socket = osa_net_socket(OSA_NET_UDP)) < 0) {
    osa_sleep_ms(1000);
    KESH_LOG(LOG_DEBUG, "Waiting for network stack...");
  }
}

udp_comm::~udp_comm() {
  close_socket();
}

void udp_comm::close_socket() {
  osa_net_free(&m_socket);
}

void udp_comm::listen(int port) {
  const int r = osa_net_bind(m_socket, static_cast<unsigned short>(port));
  KESH_LOG(LOG_DEBUG, "osa_net_bind (%d)", r);
  // Unbound, the socket would wait for ever for datagrams that never come.
  if (r != 0) KESH_FAIL("Could not bind UDP port %d", port);
}

std::string udp_comm::accept(bool) {
  KESH_FAIL("does not make sense for udp");
}

// Sends nothing and does not test whether the host answers; a null host is stored as an empty
// name.
std::string udp_comm::connect(const char* host, int port, connect_function) {
  m_peer_host = host ? host : "";
  m_peer_port = port;
  return fmt("%s:%d", m_peer_host.c_str(), port);
}

int udp_comm::send(const kesh_gsl::span<unsigned char const>& data) {
  int sent = -1;
  // A result of 0 counts as not sent, just like an error. The pause applies only when the socket
  // would block; after other errors the next try follows at once.
  for (int i = 0; i < 100; ++i) {
    sent = osa_net_sendto(m_socket, m_peer_host.c_str(), m_peer_port, data.data(), unsigned(data.size()));
    if (sent > 0) break;
    if (osa_net_wouldblock()) osa_sleep_us(10);
  }
  if (sent <= 0) KESH_FAIL("Cannot send udp to '%s'", m_peer_host.c_str());
  if (size_t(sent) != data.size()) KESH_FAIL("failed to send all data %u/%u", unsigned(sent), unsigned(data.size()));
  return sent;
}

int udp_comm::receive(const kesh_gsl::span<unsigned char>& buffer) {
  xnet_sockaddr_in sender{};
  const int n = osa_net_recvfrom(m_socket, buffer.data(), unsigned(buffer.size()), &sender);
  if (n < 0) KESH_FAIL("error in recvfrom (%d)", n);
  m_peer_host = osa_net_ntoa(sender.sin_addr);
  m_peer_port = xnet_ntohs(sender.sin_port);
  return n;
}

void udp_comm::disconnect() {
  m_peer_host.clear();
  m_peer_port = -1;
}

// The new socket is not bound here, so listen has to follow. Unlike the constructor this does not
// wait for the network: a failed creation is returned as a negative number.
int udp_comm::renew_listen_socket() {
  if (m_socket >= 0) {
    osa_net_free(&m_socket);
    m_socket = osa_net_socket(OSA_NET_UDP);
  }
  return m_socket;
}

}  // namespace kesh
