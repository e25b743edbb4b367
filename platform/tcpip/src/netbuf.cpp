// The kit's network buffers: fixed sets of records per size class, each holding one data block of
// the program's while the kit runs.
#include <array>
#include <cstddef>

#include "kit_internal.h"
#include "xnet/xnet.h"
#include "xnet/xnet_port.h"

namespace {

// Hands out buffers from static per-size sets, with a scan for a free record instead of a free
// list. Attaching numbers the records and gives each a data block; after that, get marks a record
// in use and free makes it available again once it has a block. The in-use counters of a class are
// changed along with the records' marks under the kit's lock, and the statistics are derived from
// them.
struct SizeClass {
  uint32_t size;
  std::size_t count;
  xnet_netbuf *records;
  unsigned inUse;
  // The peak since the last attach; free_min is worked out from it.
  unsigned inUseMax;
};

std::array<xnet_netbuf, 255> g_small;
std::array<xnet_netbuf, 255> g_medium;
std::array<xnet_netbuf, 110> g_large;
// Sizes must ascend, because xnet_netbuf_get() takes the first class that is large enough.
SizeClass g_classes[] = {{XNET_NETBUF_SMALL, g_small.size(), g_small.data(), 0, 0},
                         {XNET_NETBUF_MEDIUM, g_medium.size(), g_medium.data(), 0, 0},
                         {XNET_NETBUF_LARGE, g_large.size(), g_large.data(), 0, 0}};

SizeClass *classOf(const xnet_netbuf *buf) {
  for (SizeClass &c : g_classes)
    if (buf >= c.records && buf < c.records + c.count) return &c;
  return nullptr;
}

}  // namespace

namespace xnet {

bool netbufsAttach() {
  // Ids run on across the classes from 1: small 1 to 255, medium 256 to 510, large 511 to 620.
  // xnet_input() uses id - 1 as an index, so 0 can mean no valid id.
  uint32_t id = 1;
  for (SizeClass &c : g_classes) {
    c.inUse = c.inUseMax = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      xnet_netbuf &b = c.records[i];
      b = xnet_netbuf{};
      b.size = c.size;
      b.id = id++;
      // Stops at the first block that can't be had; blocks attached so far stay until
      // netbufsRelease().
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
      // A record without a data block is passed over even when it isn't marked in use.
      if (!b.in_use && b.data) {
        b.in_use = 1;
        xnet_netbuf_reset(&b);
        found = &b;
        if (++c.inUse > c.inUseMax) c.inUseMax = c.inUse;
      }
    }
    // Only the smallest fitting class is tried: when it is used up the caller gets null, even if
    // larger buffers are free. A size above the largest class also gives null.
    break;
  }
  xnet_unlock();
  return found;
}

void xnet_netbuf_free(xnet_netbuf *buf) {
  if (!buf) return;
  xnet_lock();
  // A received frame's block goes back to its owner's pool; the buffer gets one of ours again, and
  // stays out of use when none is left.
  const bool ready = buf->helper_block || (xnet_port::bufHelperRelease(buf),
                                           xnet_port::bufHelperAttach(buf->size, buf, nullptr) != nullptr);
  xnet_netbuf_reset(buf);
  SizeClass *c = classOf(buf);
  // Counts down only when the record really becomes available, so freeing an already free buffer
  // doesn't lower the count twice.
  if (buf->in_use && ready && c && c->inUse) --c->inUse;
  buf->in_use = ready ? 0 : 1;
  xnet_unlock();
}

// Clears what describes the frame but keeps the data block, size, id and in-use mark, which belong
// to the record.
void xnet_netbuf_reset(xnet_netbuf *buf) {
  if (!buf) return;
  buf->length = 0;
  buf->start = nullptr;
  buf->payload_length = 0;
  buf->protocol = 0;
  buf->netif = nullptr;
  buf->dest_ip = 0;
  buf->flags = 0;
  buf->extra_count = 0;
  for (xnet_netbuf_segment &e : buf->extra) e = xnet_netbuf_segment{};
}

// Matches only the start of a data block; a pointer into its middle finds nothing.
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

void xnet_netbuf_statistics(uint32_t sizeClass, xnet_netbuf_stats *stats) {
  if (!stats) return;
  *stats = xnet_netbuf_stats{};
  for (SizeClass &c : g_classes) {
    if (c.size != sizeClass) continue;
    stats->free_now = xnet_netbuf_free_count(sizeClass);
    stats->in_use = c.inUse;
    stats->in_use_max = c.inUseMax;
    // With 255 records and a peak of 40 in use, the lowest free count was 215.
    stats->free_min = unsigned(c.count) - c.inUseMax;
  }
}

}  // extern "C"
