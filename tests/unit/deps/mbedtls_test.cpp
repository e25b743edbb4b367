#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform.h>
#include <mbedtls/platform_time.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>

#include <cstdlib>
#include <cstring>

namespace {

int g_callocs = 0;
void* counting_calloc(size_t n, size_t size) {
  ++g_callocs;
  return std::calloc(n, size);
}
void counting_free(void* p) { std::free(p); }

mbedtls_time_t g_now = 0;
mbedtls_time_t fixed_time(mbedtls_time_t* t) {
  if (t != nullptr) *t = g_now;
  return g_now;
}

// Fills the whole request and reports it through olen, since the library counts the gathered bytes
// against the source's threshold.
int fixed_source(void*, unsigned char* out, size_t len, size_t* olen) {
  std::memset(out, 0x5a, len);
  *olen = len;
  return 0;
}

TEST(MbedtlsBuild, AllocationsGoThroughTheInstalledPair) {
  ASSERT_EQ(0, mbedtls_platform_set_calloc_free(counting_calloc, counting_free));
  g_callocs = 0;
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  mbedtls_x509_crt_parse_der(&crt, garbage, sizeof garbage);  // fails, but allocates its chain node
  mbedtls_x509_crt_free(&crt);
  EXPECT_GT(g_callocs, 0);
  // The hooks are process-wide, so the standard pair is put back once the certificate has been
  // freed.
  mbedtls_platform_set_calloc_free(std::calloc, std::free);
}

TEST(MbedtlsBuild, EntropyHasNoPlatformSourceUntilOneIsAdded) {
  mbedtls_entropy_context entropy;
  mbedtls_entropy_init(&entropy);
  unsigned char buf[32];
  // With no source registered the call must report an error instead of handing out bytes.
  EXPECT_NE(0, mbedtls_entropy_func(&entropy, buf, sizeof buf));

  // The threshold of 32 is how many bytes this source must have delivered before entropy is
  // released.
  ASSERT_EQ(0, mbedtls_entropy_add_source(&entropy, fixed_source, nullptr, 32, MBEDTLS_ENTROPY_SOURCE_STRONG));
  EXPECT_EQ(0, mbedtls_entropy_func(&entropy, buf, sizeof buf));

  mbedtls_ctr_drbg_context drbg;
  mbedtls_ctr_drbg_init(&drbg);
  EXPECT_EQ(0, mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0));
  // The generator keeps a pointer to the entropy context, so it is freed first.
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}

TEST(MbedtlsBuild, NullSuitesAreKnown) {
  const mbedtls_ssl_ciphersuite_t* info =
      mbedtls_ssl_ciphersuite_from_id(MBEDTLS_TLS_ECDHE_ECDSA_WITH_NULL_SHA);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(MBEDTLS_CIPHER_NULL, info->cipher);

  int null_suites = 0;
  // The library ends its list of suite ids with a zero.
  for (const int* id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id) {
    const mbedtls_ssl_ciphersuite_t* s = mbedtls_ssl_ciphersuite_from_id(*id);
    if (s != nullptr && s->cipher == MBEDTLS_CIPHER_NULL) ++null_suites;
  }
  EXPECT_EQ(19, null_suites);
}

TEST(MbedtlsBuild, TimeComesFromTheInstalledClock) {
  ASSERT_EQ(0, mbedtls_platform_set_time(fixed_time));
  g_now = 1581405687;  // 2020-02-11
  EXPECT_EQ(g_now, mbedtls_time(nullptr));
}

TEST(MbedtlsBuild, Sha256OfAbc) {
  unsigned char out[32];
  // The last argument 0 selects SHA-256 rather than SHA-224; the first and last digest bytes are
  // compared.
  ASSERT_EQ(0, mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>("abc"), 3, out, 0));
  EXPECT_EQ(0xba, out[0]);
  EXPECT_EQ(0xad, out[31]);
}

}  // namespace
