// The kit's DHCP client. The card's interfaces use static addressing and AutoIP only, so no
// interface has a client here.
#include "xnet/xnet_dhcp.h"

extern "C" {

int xnet_dhcp_restart(xnet_netif*) {
  return -1;
}

int xnet_dhcp_offer_verdict(xnet_netif*, int) {
  return -1;
}

}  // extern "C"
