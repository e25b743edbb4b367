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
  // A strong source is a real one: the generator reseeds from it and may then hand out output.
  int add_entropy_source(mbedtls_entropy_f_source_ptr source, void* context, size_t threshold, bool strong);
  int reseed();
  // Mixes bytes of a real noise source (the boot's seed, say) into the generator.
  void feed(const void* noise, unsigned length);
  // Mixes bytes that are no entropy (the same on every boot of a card) into the generator.
  void mix(const void* data, unsigned length);
  // Whether a real source has fed the generator: before that, fill refuses (the built-in seed pool
  // is the same on every card, the programmable logic's seed on every boot).
  bool fed() const { return m_fed; }

  // For mbedTLS calls that take a random function and its context (pass &sysrand()).
  static int rng(void* generator, unsigned char* output, size_t length);

  random(const random&) = delete;
  random& operator=(const random&) = delete;
  ~random();

 private:
  random();
  mbedtls_entropy_context m_entropy;
  mbedtls_ctr_drbg_context m_drbg;
  bool m_fed = false;
};

}  // namespace kesh
