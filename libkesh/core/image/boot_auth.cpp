/*
 * Decides whether a manifest may be booted. The signature over the raw bytes is checked first,
 * then the signer's certificate chain up to the store's roots, then the signer's key usage, and
 * last the credentials, which fill the security context with capabilities. The file-based entry
 * point gathers the manifest and its companion files and passes them to the in-memory checks.
 * Security mode decides whether missing files or capabilities are tolerated, and the report string
 * collects the reasons for the caller.
 */
#include "kesh/boot_auth.h"

#include <vector>

#include "core/fileapi.h"
#include "kesh/error.h"
#include "kesh/resolver.h"
#include "kesh/library_state.h"
#include "kesh/util.h"

namespace kesh {
namespace {

std::vector<unsigned char> read(const std::string& path) { return readfile(path.c_str()); }
// The view does not own the bytes; the vector must outlive it.
bytes_view view(const std::vector<unsigned char>& b) { return {b.data(), b.size()}; }

}  // namespace

// Opening the file shows that it can be read, which existence alone does not. On failure the
// report is overwritten, not extended.
bool check_file_present(const std::string& path, const char* kind, std::string& report) {
  if (lib::fs::file_exists(path.c_str())) {
    // Present and readable.
    if (lib::fs::file* f = lib::fs::open(path.c_str(), "rb")) {
      lib::fs::close(f);
      return true;
    }
  }
  report = fmt("%s file '%s' not present, cannot make security context", kind, path.c_str());
  KESH_LOG(LOG_WARNING, "%s", report.c_str());
  return false;
}

// Exceptions from parsing or resolving become text in the report and a false result. The report is
// appended to, so what the caller put there stays.
bool verify_certificate_chain(storage& ks, const certificate& signer, bytes_view credentials, std::string& report) {
  try {
    // The signer presents its chain to the TLS library's verification: the signer first, then its
    // issuers from the nearest one up (the resolver lists them from the root down).
    certificate leaf(signer.as_bin());
    resolver r(ks);
    if (!credentials.empty()) {
      unsigned long long created = 0;
      r.load(credentials, created);
      const std::vector<const certificate*> issuers = r.trust_chain(signer);
      // For a resolver list of root, A, B this appends B, A, root, so that each certificate is
      // followed by its issuer.
      for (auto it = issuers.rbegin(); it != issuers.rend(); ++it) leaf.chain_append(**it);
    }
    // Copies leaf, so it has to come after the issuers have been appended.
    const std::vector<certificate> chain{leaf};
    std::vector<certificate*> roots;
    for (const certificate* c : ks.roots()) roots.push_back(const_cast<certificate*>(c));
    std::string msg;
    if (certificate::verify(chain, roots, msg)) return true;
    KESH_LOG(LOG_ERROR, "%s: invalid certificate chain\n  (%s)", signer.short_name().c_str(), msg.c_str());
    report += fmt("ERROR: %s", ("invalid certificate chain (" + msg + ")").c_str());
  } catch (const std::exception& e) {
    report += fmt("ERROR: %s", e.what());
  }
  KESH_LOG(LOG_WARNING, "%s", report.c_str());
  return false;
}

// On success m is loaded, and sc is filled if credentials were given. The outcome is the return
// value alone: m may be loaded even when the result is false.
bool load_and_verify_manifest(storage& ks, bytes_view manifest_bytes, bytes_view signature, bytes_view cert,
                              bytes_view credentials, manifest& m, security_context& sc, std::string& report) {
  KESH_LOG(LOG_DEBUG, "%s", "load_and_verify_manifest");
  // Recognises text armour by its five leading dashes; such a certificate is not parsed here. The
  // size test comes first, so that five bytes are there to be read.
  const bool armoured = cert.size() >= 5 && std::string(reinterpret_cast<const char*>(cert.data()), 5) == "-----";
  if (cert.size() < 6 || armoured || signature.empty()) {
    KESH_LOG(LOG_WARNING, "Cannot verify manifest signature (mfd=%u, sigd=%d, certd=%d, cpold=%d)",
             unsigned(manifest_bytes.size()), int(signature.size()), int(cert.size()), int(credentials.size()));
    // The manifest is still loaded so that its contents are available, but false tells the caller
    // that nothing was verified.
    m.load(manifest_bytes);
    return false;
  }
  certificate signer;
  try {
    signer = certificate(cert);
    // The signature is over the exact bytes read, checked before any field of them is used.
    if (!signer.verify_signature(manifest_bytes, signature)) {
      report = fmt("Signature of manifest '%s' does not match", m.name().c_str());
      KESH_LOG(LOG_WARNING, "%s", report.c_str());
      return false;
    }
  } catch (const std::exception& e) {
    report += fmt("ERROR: %s", e.what());
    KESH_LOG(LOG_WARNING, "%s", report.c_str());
    return false;
  }
  // Taken before load, so the report uses the name the caller gave the manifest.
  const std::string name = m.name();
  m.load(manifest_bytes);
  report = fmt("Manifest %s signed by '%s'\n", name.c_str(), signer.short_name().c_str());
  if (!verify_certificate_chain(ks, signer, credentials, report)) return false;
  // A valid chain shows only who signed; the key usage decides whether that signer may sign
  // manifests.
  if (!signer.may_sign(certificate::SIGNS_MANIFEST)) {
    report += fmt("'%s' may not sign manifests: its key usage does not allow it", signer.short_name().c_str());
    KESH_LOG(LOG_WARNING, "%s", report.c_str());
    return false;
  }
  // Without credentials the signature and chain are enough here, and sc stays as the caller passed
  // it.
  if (credentials.empty()) return true;
  try {
    KESH_LOG(LOG_DEBUG, "Evaluating credentials");
    sc.load(ks, signer, credentials);
    for (const std::string& c : sc.capabilities()) report += fmt("Has '%s'\n", c.c_str());
  } catch (const std::exception& e) {
    report += fmt("ERROR: %s", e.what());
    KESH_LOG(LOG_WARNING, "%s", report.c_str());
    return false;
  }
  return true;
}

// Outside enforced mode this passes whatever sc holds. In enforced mode either of the two
// capabilities is enough.
bool check_system_firmware_credentials(storage&, const security_context& sc, std::string& report) {
  if (security_mode() != SECMODE_ENFORCED) return true;
  if (sc.has_capability(kReleaseSystemFirmware) || sc.has_capability(kTestSystemFirmware)) return true;
  report = "Insufficient credentials for system firmware";
  return false;
}

// Has two ways to refuse: a manifest that fails verification returns false, while missing firmware
// capabilities raise an error. The manifest and security context are local, so the caller gets
// only the decision.
bool authorize_boot(storage& ks, bytes_view manifest_bytes, bytes_view signature, bytes_view cert,
                    bytes_view credentials) {
  manifest m;
  m.set_name("<anon>");
  security_context sc;
  std::string report;
  if (!load_and_verify_manifest(ks, manifest_bytes, signature, cert, credentials, m, sc, report)) {
    KESH_LOG(LOG_WARNING, "Manifest fails verification!");
    return false;
  }
  KESH_LOG(LOG_DEBUG, "Authorizing boot");
  if (!check_system_firmware_credentials(ks, sc, report)) KESH_FAIL("Boot authorization failed");
  KESH_LOG(LOG_DEBUG, "Boot authorization successful");
  return true;
}

// Returning normally means go ahead. Outside enforced mode, a false result from authorize_boot
// leads only to a warning.
void authorize_remote_boot(storage& ks, bytes_view manifest_bytes, bytes_view signature, bytes_view cert,
                           bytes_view credentials) {
  if (authorize_boot(ks, manifest_bytes, signature, cert, credentials)) return;
  if (security_mode() == SECMODE_ENFORCED) KESH_FAIL("Manifest fails verification, do not allow remote booting!");
  KESH_LOG(LOG_WARNING, "Manifest fails verification, but allow booting anyway.");
}

bool load_and_verify_manifest(storage& ks, const std::string& path, manifest& m, security_context& sc,
                              std::string& report, const authorization_callback& callback) {
  if (!check_file_present(path, "Manifest", report)) return false;
  // With "boot.mf" the companions are boot.crt, boot.sig and boot.cpol; a path without that suffix
  // is used whole as the base.
  const std::string base = ends_with(path, ".mf") ? strip_suffix(path, ".mf") : path;
  const std::vector<unsigned char> document = read(path);
  const bool enforced = security_mode() == SECMODE_ENFORCED;
  std::string missing;
  if (!check_file_present(base + ".crt", "Certificate", missing) || !check_file_present(base + ".sig", "Signature", missing)) {
    if (enforced) {
      KESH_LOG(LOG_WARNING, "Will not boot unsigned image");
      return false;
    }
    KESH_LOG(LOG_WARNING, "Unsigned image");
    // Outside enforced mode an unsigned manifest is accepted: it is loaded, sc stays untouched,
    // and the callback is not asked.
    m.load(view(document));
    return true;
  }
  const std::vector<unsigned char> signature = read(base + ".sig"), cert = read(base + ".crt");
  std::vector<unsigned char> credentials;
  // A missing credentials file is tolerated outside enforced mode; the empty vector then makes the
  // later checks skip the credentials step.
  if (lib::fs::file_exists((base + ".cpol").c_str())) {
    credentials = read(base + ".cpol");
  } else {
    KESH_LOG(LOG_WARNING, "No '%s' present, cannot evaluate credentials", (base + ".cpol").c_str());
    if (enforced) {
      KESH_LOG(LOG_WARNING, "Will not boot unsigned image");
      return false;
    }
  }
  // Without a callback the built-in firmware check decides. With one, that check is skipped and
  // the callback has the last word, once verification has filled m and sc.
  if (!callback && !authorize_boot(ks, view(document), view(signature), view(cert), view(credentials))) return false;
  const bool ok = load_and_verify_manifest(ks, view(document), view(signature), view(cert), view(credentials), m, sc,
                                           report);
  return ok && (!callback || callback(ks, sc, report));
}

}  // namespace kesh
