// The kit's DHCP client: every offer is put to the program (report XNET_NIE_DHCP_OFFER_VALIDATION)
// and answered by its verdict; an acknowledgement must repeat the offer.
#pragma once

#include <stdint.h>

#include "xnet/xnet_netif.h"

#ifdef __cplusplus
extern "C" {
#endif

// Restart: release the address and begin again; 0, or -1 for an interface without a client.
int xnet_dhcp_restart(xnet_netif* ni);
// accept non-zero: request the offered address; 0: start again. 0, or -1 without a client.
int xnet_dhcp_offer_verdict(xnet_netif* ni, int accept);

#ifdef __cplusplus
}
#endif
