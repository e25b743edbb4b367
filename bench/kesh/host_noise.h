// The host's noise stands in for the card's (its crypto chip, its programmable logic's seed) in
// benchmarks that run the security library without the start-up.
#pragma once

#include <random>

#include "kesh/random.h"

inline void feed_host_noise() {
  std::random_device device;
  unsigned char noise[32];
  for (auto& b : noise) b = static_cast<unsigned char>(device());
  kesh::random::sysrand().feed(noise, sizeof noise);
}
