// The on-chip memory heap on the simulated board: size classes, page runs, merges, the fallback,
// and a whole TLS handshake through it.
#include <gtest/gtest.h>
#include <mbedtls/platform.h>
#include <mbedtls/ssl.h>

#include <cstring>
#include <deque>
#include <vector>

#include "fixtures.h"
#include "kesh/ocm.h"
#include "kesh/random.h"
#include "sim/harness.h"

namespace {

bool in_ocm(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a >= kesh::ocm::kBase && a < kesh::ocm::kEnd;
}

TEST(OcmHeap, SizeClassesPageRunsAndTheFallback) {
  const sim::BoardResult r = sim::run_board([] {
    ocm_init();
    struct row {
      size_t size;
      ptrdiff_t step;  // distance of two chunks of the class; 0 for a page run
      unsigned pages;  // pages a request takes from the free runs
    } rows[] = {{1, 16, 1}, {17, 32, 1}, {97, 128, 1}, {130, (204 + alignof(void*) - 1) & ~(alignof(void*) - 1), 1},
                {512, 512, 1}, {513, 0, 1}, {2047, 0, 2}};
    for (const row& w : rows) {
      SCOPED_TRACE(w.size);
      const unsigned before = kesh::ocm::free_pages();
      void* a = ocm_calloc(1, w.size);
      void* b = ocm_calloc(1, w.size);
      ASSERT_TRUE(in_ocm(a) && in_ocm(b));
      if (w.step) {
        EXPECT_EQ(static_cast<char*>(a) - static_cast<char*>(b), w.step);  // the highest chunk first
        EXPECT_EQ(kesh::ocm::free_pages(), before - w.pages);
      } else {
        EXPECT_EQ((reinterpret_cast<uintptr_t>(a) - kesh::ocm::kBase) % kesh::ocm::kPageSize, 0u);
        EXPECT_EQ(kesh::ocm::free_pages(), before - 2 * w.pages);
      }
      ocm_free(a);
      ocm_free(b);
      EXPECT_EQ(kesh::ocm::free_pages(), before);
    }
    void* big = ocm_calloc(1, 2048);
    EXPECT_FALSE(in_ocm(big));
    ocm_free(big);
    EXPECT_EQ(ocm_calloc(size_t(1) << 31, 4), nullptr);  // the product overflows 32 bits

    // 64 chunks of 16 bytes fill a page; the 65th takes a second; freeing the first 64 gives it back.
    std::vector<void*> chunks;
    for (int i = 0; i < 65; ++i) chunks.push_back(ocm_alloc(16));
    EXPECT_EQ(kesh::ocm::free_pages(), 29u);
    for (int i = 0; i < 64; ++i) ocm_release(chunks[i]);
    EXPECT_EQ(kesh::ocm::free_pages(), 30u);
    ocm_release(chunks[64]);

    // Runs freed in any order merge back into one run of 31 pages.
    std::vector<void*> runs;
    for (unsigned n : {3u, 1u, 5u, 2u, 4u}) runs.push_back(ocm_alloc(n * 1024));
    EXPECT_EQ(kesh::ocm::free_pages(), 16u);
    for (size_t i : {2u, 0u, 4u, 1u, 3u}) ocm_release(runs[i]);
    EXPECT_EQ(kesh::ocm::free_pages(), 31u);
    EXPECT_EQ(kesh::ocm::free_runs(), 1u);

    // When the pages are used up, small requests come from the runtime heap and go back there.
    std::vector<void*> all;
    for (int i = 0; i < 31; ++i) all.push_back(ocm_alloc(1024));
    void* spill = ocm_calloc(1, 16);
    EXPECT_FALSE(in_ocm(spill));
    ocm_free(spill);
    for (void* p : all) ocm_free(p);
    EXPECT_EQ(kesh::ocm::free_runs(), 1u);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

// Two TLS endpoints in one task, joined by byte queues.
struct pipe_end {
  std::deque<unsigned char>* in;
  std::deque<unsigned char>* out;
};
int pipe_send(void* ctx, const unsigned char* buf, size_t len) {
  auto* p = static_cast<pipe_end*>(ctx);
  p->out->insert(p->out->end(), buf, buf + len);
  return int(len);
}
int pipe_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* p = static_cast<pipe_end*>(ctx);
  if (p->in->empty()) return MBEDTLS_ERR_SSL_WANT_READ;
  const size_t n = std::min(len, p->in->size());
  std::copy(p->in->begin(), p->in->begin() + long(n), buf);
  p->in->erase(p->in->begin(), p->in->begin() + long(n));
  return int(n);
}

unsigned g_on_chip = 0, g_small_elsewhere = 0, g_live = 0;
void* counting_calloc(size_t n, size_t size) {
  void* p = ocm_calloc(n, size);
  if (p) {
    if (in_ocm(p)) ++g_on_chip;
    else if (n * size < kesh::ocm::kLargest) ++g_small_elsewhere;
    ++g_live;
  }
  return p;
}
void counting_free(void* p) {
  if (p) --g_live;
  ocm_free(p);
}

TEST(OcmHeap, ATlsHandshakeAllocatesThroughItAndGivesEverythingBack) {
  kesh_test::feed_host_noise();
  const sim::BoardResult r = sim::run_board([] {
    ocm_init();
    mbedtls_platform_set_calloc_free(counting_calloc, counting_free);
    const unsigned char psk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const char identity[] = "card";
    {
      mbedtls_ssl_config ccfg, scfg;
      mbedtls_ssl_context client, server;
      mbedtls_ssl_config_init(&ccfg);
      mbedtls_ssl_config_init(&scfg);
      mbedtls_ssl_init(&client);
      mbedtls_ssl_init(&server);
      ASSERT_EQ(mbedtls_ssl_config_defaults(&ccfg, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0), 0);
      ASSERT_EQ(mbedtls_ssl_config_defaults(&scfg, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM, 0), 0);
      for (mbedtls_ssl_config* c : {&ccfg, &scfg}) {
        mbedtls_ssl_conf_rng(c, kesh::random::rng, &kesh::random::sysrand());
        ASSERT_EQ(mbedtls_ssl_conf_psk(c, psk, sizeof psk, reinterpret_cast<const unsigned char*>(identity),
                                       sizeof identity - 1),
                  0);
      }
      ASSERT_EQ(mbedtls_ssl_setup(&client, &ccfg), 0);
      ASSERT_EQ(mbedtls_ssl_setup(&server, &scfg), 0);
      std::deque<unsigned char> to_server, to_client;
      pipe_end cend{&to_client, &to_server}, send{&to_server, &to_client};
      mbedtls_ssl_set_bio(&client, &cend, pipe_send, pipe_recv, nullptr);
      mbedtls_ssl_set_bio(&server, &send, pipe_send, pipe_recv, nullptr);
      int rc_client = MBEDTLS_ERR_SSL_WANT_READ, rc_server = MBEDTLS_ERR_SSL_WANT_READ;
      for (int i = 0; i < 100 && (rc_client != 0 || rc_server != 0); ++i) {
        if (rc_client != 0) rc_client = mbedtls_ssl_handshake(&client);
        if (rc_server != 0) rc_server = mbedtls_ssl_handshake(&server);
      }
      EXPECT_EQ(rc_client, 0);
      EXPECT_EQ(rc_server, 0);
      mbedtls_ssl_free(&client);
      mbedtls_ssl_free(&server);
      mbedtls_ssl_config_free(&ccfg);
      mbedtls_ssl_config_free(&scfg);
    }
    EXPECT_GT(g_on_chip, 10u);
    EXPECT_EQ(g_live, 0u);  // nothing left after the endpoints are gone
    EXPECT_EQ(kesh::ocm::free_pages(), kesh::ocm::kPages);
    EXPECT_EQ(g_small_elsewhere, 0u);  // only what is too large for it went to the runtime heap
  });
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace
