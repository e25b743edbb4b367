// The kit's mDNS services (DNS-SD): registered once, published on every interface that runs mDNS
// (netModule XNET_MODULE_MDNS).
#pragma once

#include <stdint.h>

#include "xnet/xnet_netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XNET_MDNS_TXT_MAX 500

typedef struct xnet_mdns_service xnet_mdns_service;
// Called each time the service's TXT record goes out on an interface; it may rewrite txt and
// txt_length (DNS-SD form: a length byte before each entry).
typedef void (*xnet_mdns_txt_hook)(xnet_mdns_service* service, xnet_netif* ni);

struct xnet_mdns_service {
  uint8_t txt[XNET_MDNS_TXT_MAX];
  unsigned txt_length;
  char instance_parameter[64];  // read with the port's NvReadString for every interface
  char service[64];             // "_name._tcp" or "_name._udp"
  char subtype[64];
  int port;
  xnet_mdns_txt_hook hook;
  int active;
  signed char slots[4];  // the responder's service slot per interface, -1 where not published
};

// A handle, or null when the text, type or port is not valid or no service record is free.
xnet_mdns_service* xnet_mdns_register(unsigned txtLength, const uint8_t* txt, const char* instanceParameter,
                                      const char* serviceType, const char* subtype, int port);
int xnet_mdns_set_txt_hook(xnet_mdns_service* service, xnet_mdns_txt_hook hook);
// A second deregister of the same handle does nothing.
int xnet_mdns_deregister(xnet_mdns_service* service);

#ifdef __cplusplus
}
#endif
