// The program's one random generator: CTR_DRBG over the entropy collector.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <cstddef>
#include <vector>

namespace kesh {

class random {
 public:
  static random& sysrand();

  void fill(void* buffer, unsigned length);
  void fill(std::vector<unsigned char>& buffer);
  int add_entropy_source(mbedtls_entropy_f_source_ptr source, void* context, size_t threshold, bool strong);
  int reseed();

  // For mbedTLS calls that take a random function and its context (pass &sysrand()).
  static int rng(void* generator, unsigned char* output, size_t length);

  random(const random&) = delete;
  random& operator=(const random&) = delete;
  ~random();

 private:
  random();
  mbedtls_entropy_context m_entropy;
  mbedtls_ctr_drbg_context m_drbg;
};

}  // namespace kesh
