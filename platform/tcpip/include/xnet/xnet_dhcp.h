// The kit's DHCP client (two interfaces): every offer is put to the program (report
// XNET_NIE_DHCP_OFFER_VALIDATION with the offered address and mask) and answered by its verdict; an
// acknowledgement is taken only when it repeats the offer. Started for an interface added with
// XNET_NIF_DHCP.
#pragma once

#include <stdint.h>

#include "xnet/xnet_netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XNET_EMFILE_DHCP 24  // no client record left
#define XNET_EINVAL_DHCP 6   // no client, or an option not stored
#define XNET_E2BIG_DHCP 28   // a value longer than 128 bytes, or the option list full

// Client states.
#define XNET_DHCP_INIT 1
#define XNET_DHCP_SELECTING 2
#define XNET_DHCP_REQUESTING 3
#define XNET_DHCP_CHECKING 4
#define XNET_DHCP_BOUND 5
#define XNET_DHCP_RENEWING 6   // asking the server again from T1
#define XNET_DHCP_REBINDING 7  // asking any server from T2

// 0, or -1 and errno XNET_EMFILE_DHCP when both client records are taken.
int DhcpCliAdd(xnet_netif* ni);
// Adds a code to the options the client asks for; -1 and errno XNET_E2BIG_DHCP past 8.
int xnet_dhcp_option_add(xnet_netif* ni, uint8_t code);
// Send a release (while an address is held), stop the address, begin again; 0, or -1 for an interface without a client.
int xnet_dhcp_restart(xnet_netif* ni);
// accept non-zero: adopt an offered host name, request the offered address; 0: begin again.
int xnet_dhcp_offer_verdict(xnet_netif* ni, int accept);
// Bytes of a stored requested option copied (at most length); -1 with errno as above.
int xnet_dhcp_option_read(xnet_netif* ni, uint8_t code, uint8_t* buffer, unsigned length);
// Non-zero when a host name (domain name) was received; at most 255 characters and a NUL.
int xnet_dhcp_host_name(xnet_netif* ni, char* buffer, unsigned length);
int xnet_dhcp_domain_name(xnet_netif* ni, char* buffer, unsigned length);
int xnet_dhcp_state(xnet_netif* ni);

#ifdef __cplusplus
}
#endif
