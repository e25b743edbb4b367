#include <cstddef>
#include <cstdint>
#include <string>

#include "kesh/error.h"
#include "kesh/policy.h"

// A signed record from outside: parse it and use every text form of it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    kesh::policy p(data, static_cast<unsigned>(size));
    std::string all = p.descr() + p.tag() + p.when();
    if (p.is_signed()) all += p.as_string() + p.fp().as_hex();
    kesh::policy wildcard;
    wildcard.set_value(p.value());
    (void)wildcard.allows(p);
    (void)p.allows(wildcard);
    (void)p.is_current();
  } catch (const kesh::error&) {
  }
  return 0;
}
