// Boot authorisation: whether a manifest comes from a trusted signer and may boot. The evidence
// travels beside the manifest: ".sig" (signature over the manifest's bytes), ".crt" (the signer's
// certificate, DER) and ".cpol" (credentials: certificates completing the chain, signed grants).
#pragma once

#include <functional>
#include <string>

#include "kesh/certificate.h"
#include "kesh/manifest.h"
#include "kesh/security_context.h"
#include "kesh/span.h"
#include "kesh/storage.h"

namespace kesh {

using bytes_view = kesh_gsl::span<unsigned char const>;

constexpr const char* kReleaseSystemFirmware = "MORWEN.FIRMWARE.RELEASE.SYSTEM";
constexpr const char* kTestSystemFirmware = "MORWEN.FIRMWARE.TEST.SYSTEM";

bool check_file_present(const std::string& path, const char* kind, std::string& report);
bool verify_certificate_chain(storage& ks, const certificate& signer, bytes_view credentials, std::string& report);
bool load_and_verify_manifest(storage& ks, bytes_view manifest_bytes, bytes_view signature, bytes_view cert,
                              bytes_view credentials, manifest& m, security_context& sc, std::string& report);
bool check_system_firmware_credentials(storage& ks, const security_context& sc, std::string& report);
bool authorize_boot(storage& ks, bytes_view manifest_bytes, bytes_view signature, bytes_view cert,
                    bytes_view credentials);
void authorize_remote_boot(storage& ks, bytes_view manifest_bytes, bytes_view signature, bytes_view cert,
                           bytes_view credentials);

using authorization_callback = std::function<bool(storage&, security_context&, std::string&)>;
bool load_and_verify_manifest(storage& ks, const std::string& path, manifest& m, security_context& sc,
                              std::string& report, const authorization_callback& callback = nullptr);

}  // namespace kesh
