// Byte views passed throughout the library.
#pragma once

#include <gsl/span>

namespace kesh_gsl {
using gsl::span;
}  // namespace kesh_gsl
