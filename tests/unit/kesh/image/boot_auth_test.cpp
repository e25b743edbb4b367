// Boot authorisation over byte strings: the signature, the signer's chain through the credentials
// and the keystore's roots, in the library's own process (null keystore plus the test root).
#include <gtest/gtest.h>

#include "fixtures.h"
#include "kesh/boot_auth.h"
#include "kesh/storage.h"
#include "pki/support.h"

namespace {

using kesh_test::bytes;

struct signed_manifest {
  bytes doc, sig, crt;
};

signed_manifest sign_as(const std::string& signer) {
  const std::string dir = kesh_test::temp_dir();
  const std::string text = R"({"version":"1.0","components":[]})";
  kesh_test::write_host(dir + "/m.mf", bytes(text.begin(), text.end()));
  kesh_test::run("openssl dgst -sha256 -sign " + pki_test::fixture_path(signer + ".key") + " -out " + dir +
                 "/m.sig " + dir + "/m.mf");
  return {kesh_test::read_host(dir + "/m.mf"), kesh_test::read_host(dir + "/m.sig"),
          pki_test::fixture(signer + ".der")};
}

TEST(BootAuthorization, TheSignerItselfMustChainToARoot) {
  kesh::storage ks("null", true);
  ks.add("test-root", pki_test::cert("root"));
  const bytes main = pki_test::fixture("main.cpol"), empty = pki_test::fixture("empty.cpol");
  const bytes pathlen = pki_test::fixture("pathlen.cpol");
  struct row {
    const char* what;
    const char* signer;
    const bytes* credentials;
    bool verified;
  } rows[] = {
      {"issued by the root", "delegate", nullptr, true},
      {"issued by an intermediate in the credentials", "signer", &main, true},
      {"intermediate missing", "signer", &empty, false},
      // The credentials carry a good chain, but not the signer's own.
      {"signer of another root beside a good chain", "other_ext", &main, false},
      {"expired signer under a good intermediate", "expired_signer", &main, false},
      // Every link verifies, but a path length of 0 above two CAs breaks the chain as a whole.
      {"chain under a path length of 0", "pl0_signer", &pathlen, false},
      // Where the signer's certificate names key usages, they must allow signing code.
      {"key usage of key encipherment only", "ku_keyenc", nullptr, false},
      {"key usage of certificate signing only", "ku_certsign", nullptr, false},
      {"extended key usage of server authentication only", "eku_server", nullptr, false},
      {"extended key usage of code signing", "eku_code", nullptr, true},
      {"any extended key usage", "eku_any", nullptr, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const signed_manifest m = sign_as(r.signer);
    kesh::manifest parsed;
    kesh::security_context sc;
    std::string report;
    const kesh::bytes_view creds = r.credentials ? kesh::bytes_view{r.credentials->data(), r.credentials->size()}
                                                 : kesh::bytes_view{};
    EXPECT_EQ(kesh::load_and_verify_manifest(ks, {m.doc.data(), m.doc.size()}, {m.sig.data(), m.sig.size()},
                                             {m.crt.data(), m.crt.size()}, creds, parsed, sc, report),
              r.verified)
        << report;
  }
}

}  // namespace
