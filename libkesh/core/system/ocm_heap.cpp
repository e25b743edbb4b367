/*
 * Runs a fixed memory region as a heap and installs it as the mbedTLS allocator. Requests of up to
 * 512 bytes take a chunk from a page cut into equal pieces; larger ones take a run of whole pages.
 * The page table lies outside the region, while free chunks are chained through their own first
 * bytes. The public entry points take the lock and the helpers expect it held. ocm_init() must
 * come first.
 */
#include "kesh/ocm.h"

#include <mbedtls/platform.h>

#include <cstdlib>
#include <cstring>

#include "bsp_abort.h"
#include "os.h"

namespace kesh::ocm {
namespace {

constexpr unsigned kClasses = 8;
// Must stay in ascending order: ocm_alloc() takes the first class that is large enough, so 100
// bytes land in the 128-byte class.
constexpr unsigned kChunkBytes[kClasses] = {16, 32, 64, 96, 128, 204, 256, 512};
// Chunks start at multiples of the CPU's pointer alignment (4 on the card, where the table holds
// as it stands; 8 on a 64-bit host, where the 204-byte class fits 4 to a page).
constexpr unsigned stride(unsigned c) { return (kChunkBytes[c] + alignof(void*) - 1) & ~unsigned(alignof(void*) - 1); }

constexpr uint8_t kInUse = 1, kChunkPage = 2;
constexpr int kNone = -1;

// run_pages counts only in the first page of a run, free or in use, and is 0 in the pages behind
// it. page_free() relies on that to refuse a page from the middle of a run.
struct page {
  int next = kNone;  // free-run list or class list
  uint8_t size_class = 0;
  void* free_chunks = nullptr;
  uint8_t flags = 0;
  unsigned run_pages = 0;
  unsigned used_chunks = 0;
  bool linked = false;  // on a list now
};

page g_pages[kPages];
int g_free_runs = kNone;  // by address
unsigned g_free_pages = 0;
int g_class_pages[kClasses];
OS_MUTEX g_lock;

unsigned char* address(int i) { return reinterpret_cast<unsigned char*>(kBase + size_t(i) * kPageSize); }

struct guard {
  guard() {
    OS_ERR err;
    CPU_TS ts;
    OSMutexPend(&g_lock, 0, OS_OPT_PEND_BLOCKING, &ts, &err);
  }
  ~guard() {
    OS_ERR err;
    OSMutexPost(&g_lock, OS_OPT_POST_NONE, &err);
  }
};

void unlink_class(int c, int i) {
  // Walks the links themselves rather than the pages, so the head of the list needs no separate
  // case.
  for (int* at = &g_class_pages[c]; *at != kNone; at = &g_pages[*at].next) {
    if (*at == i) {
      *at = g_pages[i].next;
      g_pages[i].next = kNone;
      g_pages[i].linked = false;
      return;
    }
  }
}

void push_class(int c, int i) {
  g_pages[i].next = g_class_pages[c];
  g_pages[i].linked = true;
  g_class_pages[c] = i;
}

// Best fit: an exact run ends the search, otherwise the smallest larger one is taken, the lowest
// in address on a tie. Returns the first page, or kNone.
int page_alloc(unsigned n) {
  if (n == 0 || g_free_pages < n) return kNone;
  int* best = nullptr;
  for (int* at = &g_free_runs; *at != kNone; at = &g_pages[*at].next) {
    const unsigned size = g_pages[*at].run_pages;
    if (size == n) {
      best = at;
      break;
    }
    if (size > n && (!best || size < g_pages[*best].run_pages)) best = at;
  }
  if (!best) return kNone;
  const int first = *best;
  int taken;
  if (g_pages[first].run_pages == n) {
    *best = g_pages[first].next;
    g_pages[first].next = kNone;
    g_pages[first].linked = false;
    taken = first;
  } else {
    // The tail is cut off, so the rest keeps its first page and its place in the list. Taking 3
    // pages from a run of 8 at page 10 leaves 5 there and returns page 15.
    g_pages[first].run_pages -= n;
    taken = first + int(g_pages[first].run_pages);
  }
  g_free_pages -= n;
  g_pages[taken].run_pages = n;
  for (unsigned k = 0; k < n; ++k) g_pages[taken + int(k)].flags = kInUse;
  return taken;
}

// Returns a run to the address-ordered list and joins it to its neighbours. With pages 0 to 3 and
// 6 to 9 free, freeing 4 and 5 first extends run 0 to 6 pages, then absorbs the run at 6, leaving
// one run of 10.
void page_free(int first) {
  page& p = g_pages[first];
  const unsigned n = p.run_pages;
  // Stops the system on a page that does not start a run or is already on a list, which includes a
  // run freed twice.
  if (n == 0 || p.linked || first + n > kPages) BSP_Abort();
  for (unsigned k = 0; k < n; ++k) {
    if (g_pages[first + int(k)].flags != kInUse) BSP_Abort();
  }
  for (unsigned k = 0; k < n; ++k) g_pages[first + int(k)].flags = 0;
  int* at = &g_free_runs;
  int before = kNone;
  while (*at != kNone && *at < first) {
    before = *at;
    at = &g_pages[*at].next;
  }
  int after = *at;
  int run = first;
  if (before != kNone && before + int(g_pages[before].run_pages) == first) {
    g_pages[before].run_pages += n;
    p.run_pages = 0;
    run = before;
  } else {
    p.next = after;
    p.linked = true;
    *at = first;
  }
  if (after != kNone && run + int(g_pages[run].run_pages) == after) {
    g_pages[run].run_pages += g_pages[after].run_pages;
    g_pages[run].next = g_pages[after].next;
    g_pages[after].run_pages = 0;
    g_pages[after].next = kNone;
    g_pages[after].linked = false;
  }
  g_free_pages += n;
}

}  // namespace

unsigned free_pages() {
  guard g;
  return g_free_pages;
}

unsigned free_runs() {
  guard g;
  unsigned n = 0;
  for (int at = g_free_runs; at != kNone; at = g_pages[at].next) ++n;
  return n;
}

}  // namespace kesh::ocm

using namespace kesh::ocm;

void ocm_init() {
  OS_ERR err;
  OSMutexCreate(&g_lock, const_cast<CPU_CHAR*>("ocmutex"), &err);
  // Forgets every block handed out before, so this must not run while blocks are in use.
  for (page& p : g_pages) p = page{};
  for (int& c : g_class_pages) c = kNone;
  g_pages[0].run_pages = kPages;
  g_pages[0].linked = true;
  g_free_runs = 0;
  g_free_pages = kPages;
  mbedtls_platform_set_calloc_free(ocm_calloc, ocm_free);
}

void* ocm_alloc(size_t a) {
  guard g;
  if (a > 512) {
    const int run = page_alloc(unsigned((a + kPageSize - 1) / kPageSize));
    return run == kNone ? nullptr : address(run);
  }
  unsigned c = 0;
  while (kChunkBytes[c] < a) ++c;
  if (g_class_pages[c] == kNone) {
    const int i = page_alloc(1);
    if (i == kNone) return nullptr;
    page& p = g_pages[i];
    p.free_chunks = nullptr;
    const unsigned count = kPageSize / stride(c);
    // Chains the chunks through their first pointer-sized bytes; the last one linked is handed out
    // first.
    for (unsigned k = 0; k < count; ++k) {
      void* chunk = address(i) + k * stride(c);
      *static_cast<void**>(chunk) = p.free_chunks;
      p.free_chunks = chunk;
    }
    p.size_class = uint8_t(c);
    p.flags |= kChunkPage;
    p.used_chunks = 0;
    push_class(int(c), i);
  }
  // A class list holds only pages with at least one free chunk, so its head can serve the request
  // without a search.
  const int i = g_class_pages[c];
  page& p = g_pages[i];
  void* chunk = p.free_chunks;
  p.free_chunks = *static_cast<void**>(chunk);
  ++p.used_chunks;
  if (!p.free_chunks) unlink_class(int(c), i);
  return chunk;
}

void ocm_release(void* ptr) {
  guard g;
  const uintptr_t at = reinterpret_cast<uintptr_t>(ptr);
  const int i = int((at - kBase) / kPageSize);
  page& p = g_pages[i];
  const uintptr_t offset = (at - kBase) % kPageSize;
  if (p.flags & kChunkPage) {
    const unsigned c = p.size_class;
    // Accepts only the start of a chunk that fits whole in the page, and only while the page has
    // chunks in use.
    if (offset % stride(c) != 0 || offset / stride(c) >= kPageSize / stride(c) || p.used_chunks == 0) BSP_Abort();
    const bool was_full = p.free_chunks == nullptr;
    *static_cast<void**>(ptr) = p.free_chunks;
    p.free_chunks = ptr;
    // A full page had left its class list in ocm_alloc(); its first free chunk brings it back.
    if (was_full) push_class(int(c), i);
    // An empty page goes back to the page heap at once, where another class or a longer run can
    // use it.
    if (--p.used_chunks == 0) {
      unlink_class(int(c), i);
      p.flags &= uint8_t(~kChunkPage);
      p.size_class = 0;
      p.free_chunks = nullptr;
      p.run_pages = 1;
      page_free(i);
    }
    return;
  }
  if (offset != 0) BSP_Abort();
  page_free(i);
}

void* ocm_calloc(size_t n, size_t size) {
  const unsigned long long product = static_cast<unsigned long long>(n) * size;
  // Refuses products that overflow or need more than 32 bits: 0x10000 times 0x10000 is
  // 0x100000000, so the result is null.
  if ((size != 0 && product / size != n) || product > 0xFFFFFFFFull) return nullptr;
  if (product < kLargest) {
    if (void* p = ocm_alloc(product)) {
      std::memset(p, 0, product);
      return p;
    }
  }
  // Reached by large requests and when the on-chip heap is full; calloc delivers zeroed memory as
  // well.
  return std::calloc(n, size);
}

void ocm_free(void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  // The address alone tells which heap a block came from, so callers need not know whether
  // ocm_calloc() fell back.
  if (at >= kBase && at < kEnd) ocm_release(p);
  else std::free(p);
}
