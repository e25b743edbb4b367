// The library's sockets: plain functions over the TCP/IP kit's socket calls, with the kit's failures
// turned into mbedTLS network codes, and the send and receive functions of a TLS session. Handles
// are ints, -1 meaning closed.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum { OSA_NET_UDP = 1, OSA_NET_TCP = 2 };

int osa_net_socket(int kind);
void osa_net_close(int s);
void osa_net_init(int* handle);
void osa_net_free(int* handle);
int osa_net_setsockopt(int s, int level, int option, const void* value, unsigned length);
bool osa_net_wouldblock();
// Dotted text of an address in network order, in one static buffer (overwritten by the next call).
const char* osa_net_ntoa(unsigned address);
int osa_net_bind(int s, unsigned short port);
int osa_net_recvfrom(int s, void* buffer, unsigned length, void* sender);
int osa_net_sendto(int s, const char* host, int port, const void* buffer, unsigned length);
int osa_net_listen(int* handle, const char* address, int port);
int osa_tls_accept(int* listening, int* accepted, unsigned char* address, unsigned length, unsigned* addressLength);
int osa_tls_connect(int* handle, const char* host, int port);
int osa_tls_recv(void* context, unsigned char* buffer, size_t length);
// As osa_tls_recv, waiting at most timeoutMs (0: for ever) before it gives mbedTLS's time-out.
int osa_tls_recv_timeout(void* context, unsigned char* buffer, size_t length, uint32_t timeoutMs);
int osa_tls_send(void* context, const unsigned char* buffer, size_t length);
// Given each new UDP socket; nothing to do on this target.
void osa_net_udp_created(int s);
}
