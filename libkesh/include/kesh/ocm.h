// The on-chip memory heap: the TLS library's small allocations (key material, big-number limbs,
// cipher and digest contexts) in 31 pages of 1 KiB of on-chip memory, small requests from eight size
// classes, larger ones from runs of whole pages, the runtime heap as the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesh::ocm {

constexpr uintptr_t kBase = 0x28400;
constexpr unsigned kPages = 31;
constexpr unsigned kPageSize = 1024;
constexpr uintptr_t kEnd = kBase + kPages * kPageSize;  // 0x30000
// Products of calloc from this size on go to the runtime heap directly.
constexpr size_t kLargest = 2048;

// Figures for tests and statistics.
unsigned free_pages();
unsigned free_runs();

}  // namespace kesh::ocm

// Creates "ocmutex", frees every page and installs ocm_calloc and ocm_free as the TLS library's
// allocation pair.
void ocm_init();
void* ocm_calloc(size_t n, size_t size);
void ocm_free(void* p);
// The heap itself: null when it has no room.
void* ocm_alloc(size_t a);
void ocm_release(void* p);
