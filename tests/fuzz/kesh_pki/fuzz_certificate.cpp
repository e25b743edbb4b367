/*
 * Runs the same queries on the input twice, as it comes and with a zero byte added, then parses it
 * as a distinguished name. An error ends the queries for that form only.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kesh/certificate.h"
#include "kesh/error.h"

// Certificates from outside, as DER and as PEM text, through every query that reads them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> pem(data, data + size);
  pem.push_back(0);
  for (const auto& input : {std::vector<unsigned char>(data, data + size), pem}) {
    try {
      kesh::certificate c(input.data(), static_cast<unsigned>(input.size()));
      std::string all = c.subject_name() + c.issuer_name() + c.short_name() + c.as_string();
      all += c.subject().as_string() + c.ext_policy()->tag();
      (void)c.is_root();
      (void)c.not_before();
      (void)c.not_after();
      (void)c.has_signed(c);
      (void)c.verify_signature({data, size}, {data, size});
      std::string msg;
      // The root is a copy, so the chain and the root list hold separate objects.
      kesh::certificate root(c);
      (void)kesh::certificate::verify({c}, {&root}, msg);
    } catch (const kesh::error&) {
    }
  }
  // The name ends at the input's first zero byte; an exception here is not caught.
  kesh::dist_name text(std::string(reinterpret_cast<const char*>(data), size).c_str());
  (void)text.as_string();
  return 0;
}
