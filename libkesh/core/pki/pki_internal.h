// Helpers shared by the certificate, request and key sources.
#pragma once

#include <mbedtls/x509_crt.h>

#include <string>

#include "kesh/span.h"

namespace kesh::pki {

// Parses one certificate (DER, or PEM with its NUL counted) and appends it to chain.
void parse_certificate_into(mbedtls_x509_crt* chain, const unsigned char* data, unsigned len);

// PEM text of der in a buffer of size bytes; keep_nul keeps the writer's terminating NUL.
std::string pem_text(const char* header, const char* footer, kesh_gsl::span<unsigned char const> der, size_t size,
                     bool keep_nul);
inline std::string pem_text(const std::string& header, const char* footer, kesh_gsl::span<unsigned char const> der,
                            size_t size, bool keep_nul) {
  return pem_text(header.c_str(), footer, der, size, keep_nul);
}

}  // namespace kesh::pki
