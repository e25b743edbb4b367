// The kit's network buffers: fixed sets of records per size class, each holding one data block of
// the program's while the kit runs.
#include <array>
#include <cstddef>

#include "kit_internal.h"
#include "xnet/xnet.h"
#include "xnet/xnet_port.h"

namespace {

struct SizeClass {
  uint32_t size;
  std::size_t count;
  xnet_netbuf *records;
};

std::array<xnet_netbuf, 255> g_small;
std::array<xnet_netbuf, 255> g_medium;
std::array<xnet_netbuf, 110> g_large;
SizeClass g_classes[] = {{XNET_NETBUF_SMALL, g_small.size(), g_small.data()},
                         {XNET_NETBUF_MEDIUM, g_medium.size(), g_medium.data()},
                         {XNET_NETBUF_LARGE, g_large.size(), g_large.data()}};

}  // namespace

namespace xnet {

bool netbufsAttach() {
  uint32_t id = 1;
  for (SizeClass &c : g_classes) {
    for (std::size_t i = 0; i < c.count; ++i) {
      xnet_netbuf &b = c.records[i];
      b = xnet_netbuf{};
      b.size = c.size;
      b.id = id++;
      if (!xnet_port::bufHelperAttach(c.size, &b, nullptr)) return false;
    }
  }
  return true;
}

void netbufsRelease() {
  for (SizeClass &c : g_classes)
    for (std::size_t i = 0; i < c.count; ++i) {
      xnet_port::bufHelperRelease(&c.records[i]);
      c.records[i].in_use = 0;
    }
}

}  // namespace xnet

extern "C" {

xnet_netbuf *xnet_netbuf_get(uint32_t size) {
  xnet_lock();
  xnet_netbuf *found = nullptr;
  for (SizeClass &c : g_classes) {
    if (size > c.size) continue;
    for (std::size_t i = 0; i < c.count && !found; ++i) {
      xnet_netbuf &b = c.records[i];
      if (!b.in_use && b.data) {
        b.in_use = 1;
        b.length = 0;
        found = &b;
      }
    }
    break;
  }
  xnet_unlock();
  return found;
}

void xnet_netbuf_free(xnet_netbuf *buf) {
  if (!buf) return;
  xnet_lock();
  buf->in_use = 0;
  buf->length = 0;
  xnet_unlock();
}

xnet_netbuf *xnet_netbuf_find(const uint8_t *data) {
  if (!data) return nullptr;
  for (SizeClass &c : g_classes)
    for (std::size_t i = 0; i < c.count; ++i)
      if (c.records[i].data == data) return &c.records[i];
  return nullptr;
}

unsigned xnet_netbuf_free_count(uint32_t sizeClass) {
  unsigned n = 0;
  for (SizeClass &c : g_classes) {
    if (c.size != sizeClass) continue;
    for (std::size_t i = 0; i < c.count; ++i) n += !c.records[i].in_use && c.records[i].data;
  }
  return n;
}

}  // extern "C"
