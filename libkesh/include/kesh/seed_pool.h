// Fixed seed data registered as a strong entropy source of the random generator.
#pragma once

#include <mbedtls/entropy.h>

#include <cstddef>

namespace kesh {

constexpr size_t kSeedPoolSize = 5397;

int seed_pool_poll(void* context, unsigned char* output, size_t length, size_t* olen);
int add_seed_pool_source(mbedtls_entropy_context* entropy);

}  // namespace kesh
