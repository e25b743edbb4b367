/*
 * Checks how a resolver takes in compressed credential blobs, finds issuers and policies in them,
 * and decides whether a policy was issued with authority. The resolvers sit over a fake store with
 * one accepted root and one that is merely known; blobs are loaded first, and questions follow.
 * Lookups draw on the store and the blobs together, and a positive answer is kept as a trustee
 * that later questions to the same resolver reuse. For that reason the verify table builds a new
 * resolver for each row.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "kesh/resolver.h"
#include "support.h"

namespace {

using pki_test::cert;
using pki_test::fixture;
using pki_test::pol;

class Resolver : public ::testing::Test {
 protected:
  Resolver() { store.root("root").other("other_root"); }

  // A resolver over the store with the named blobs loaded.
  std::unique_ptr<kesh::resolver> with(std::initializer_list<const char*> blobs) {
    auto r = std::make_unique<kesh::resolver>(store);
    for (const char* name : blobs) {
      unsigned long long created = 0;
      r->load(fixture(std::string(name) + ".cpol"), created);
    }
    return r;
  }

  // A fixture member, so it outlives the resolvers local to the test bodies, which release its
  // lock as they go.
  pki_test::fake_store store;
};

TEST_F(Resolver, RefusesBlobsItCannotTrustToRead) {
  const auto main = fixture("main.cpol");
  auto other_prefix = main;
  other_prefix[3] ^= 0x40;
  // Keeps the first 9 bytes so that the noise comes after a genuine prefix; the 8-byte row is one
  // byte short of that.
  auto garbage = kesh_test::bytes(main.begin(), main.begin() + 9);
  const auto noise = kesh_test::random_bytes(300, 9);
  garbage.insert(garbage.end(), noise.begin(), noise.end());
  struct row {
    const char* what;
    kesh_test::bytes blob;
    const char* error;  // "" for any clean refusal
  } rows[] = {
      {"8 bytes", kesh_test::bytes(main.begin(), main.begin() + 8), "Only compressed credentials supported"},
      {"other prefix", other_prefix, "Only compressed credentials supported"},
      {"root inside", fixture("with_root.cpol"), "Credentials cannot include a root certificate (Test Root)"},
      {"size beyond the cap", fixture("lie_huge.cpol"), "above the limit"},
      {"size too long", fixture("lie_long.cpol"), ""},
      {"size too short", fixture("lie_short.cpol"), ""},
      {"noise after the prefix", garbage, ""},
  };
  for (const auto& r : rows) {
    kesh::resolver res(store);
    unsigned long long created = 0;
    try {
      res.load(r.blob, created);
      ADD_FAILURE() << r.what << " loaded";
    } catch (const kesh::error& e) {
      // An empty expected text is found at position 0, so such rows accept any kesh::error; other
      // exception types are not caught here and fail the test.
      EXPECT_NE(std::string::npos, std::string(e.what()).find(r.error)) << r.what << ": " << e.what();
    }
  }
}

TEST_F(Resolver, LoadsOneCopyOfEachItemAndLocksTheStore) {
  {
    // Construction takes the store's lock. The inner block ends the resolver's life so that the
    // count can be seen to fall back to 0.
    kesh::resolver r(store);
    EXPECT_EQ(1, store.locks);
    kesh_test::clear_log();
    unsigned long long created = 0;
    r.load(fixture("main.cpol"), created);
    EXPECT_EQ(1600000000000ULL, created);
    EXPECT_TRUE(kesh_test::logged(kesh::LOG_DEBUG, "Filtered duplicate policy cred:firmware"));
    EXPECT_EQ(7u, r.policies_of(cert("signer").fp()).size());
    EXPECT_EQ(1u, r.policies_of(cert("delegate").fp()).size());
    // "Leaf" picks the loaded policies about certificates the blob does not carry.
    EXPECT_EQ(0u, r.policies_of(kesh::fingerprint()).size());
    EXPECT_EQ("Delegate", r.get(cert("delegate").fp())->short_name());
    EXPECT_EQ("Other Root", r.get(cert("other_root").fp())->short_name());
    try {
      r.get(cert("rogue").fp());
      ADD_FAILURE();
    } catch (const kesh::error& e) {
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find("Cannot find certificate '" + cert("rogue").fp().as_hex()));
    }
  }
  EXPECT_EQ(0, store.locks);
}

TEST_F(Resolver, StoredPoliciesComeFirst) {
  // Set before the resolver is built, so the stored policy and the blob's are there together; the
  // stored one must come out at index 0.
  store.stored_policy("cred_ghost");
  auto r = with({"ghost"});
  const auto about_signer = r->policies_of(cert("signer").fp());
  ASSERT_EQ(3u, about_signer.size());
  EXPECT_EQ("cred:ghost", about_signer[0]->tag());
  EXPECT_EQ(2u, r->policies_of(kesh::fingerprint()).size());  // the loaded two about the absent signer
}

// The chain leaves out the certificate asked about and the root, and starts next to the root: for
// deep3 it is three long with Deep 0 first. A certificate signed by the root directly therefore
// has an empty chain.
TEST_F(Resolver, TrustChainListsIssuersBelowTheRoot) {
  auto r = with({"main", "deep"});
  EXPECT_TRUE(r->trust_chain(cert("inter")).empty());
  EXPECT_TRUE(r->trust_chain(cert("root")).empty());
  const auto chain = r->trust_chain(cert("signer"));
  ASSERT_EQ(1u, chain.size());
  EXPECT_EQ("Intermediate", chain[0]->short_name());
  ASSERT_EQ(3u, r->trust_chain(cert("deep3")).size());
  EXPECT_EQ("Deep 0", r->trust_chain(cert("deep3"))[0]->short_name());
  // The cycle blob is not loaded here, so the issuer is unknown; that gives a null pointer and no
  // exception.
  const kesh::certificate orphan = cert("cyc_a");
  EXPECT_EQ(nullptr, r->get_issuer(&orphan));
}

// A loop has no end, so the walk upwards must stop by itself; cyc_a and deep19 end in the same
// kind of error.
TEST_F(Resolver, TrustChainRefusesLoopsAndDepth) {
  auto r = with({"cycle", "deep"});
  for (const char* name : {"cyc_a", "deep19"}) {
    try {
      r->trust_chain(cert(name));
      ADD_FAILURE() << name;
    } catch (const kesh::error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("Certificate chain of")) << e.what();
    }
  }
}

// Expired and future policies still verify: the answer is about signatures and authority, and the
// dates appear just in the message. On failure the message carries the reason.
TEST_F(Resolver, VerifyTable) {
  struct row {
    const char* blob;
    const char* policy;
    bool verified;
    const char* msg;
  } rows[] = {
      {"main", "cred_fw_root", true, "'Signer' has cred:firmware permanently"},
      {"main", "cred_old", true, "'Signer' has cred:debug expired 2019-12-31T00:00:00+0000"},
      {"main", "cred_future", true, "'Signer' has cred:future starting 2030-01-01T00:00:00+0000"},
      {"main", "group_by_delegate", true, "'Signer' has group:operators permanently"},
      {"ext", "cred_ext_signer", true, "has cred:fw-tools permanently"},
      {"ext", "cred_ext_signer_wide", false, "'Ext Signer' is not authorized to issue policy cred:fw-all"},
      {"rogue", "group_a_by_rogue", true, "has group:a"},
      {"rogue", "group_ops_by_rogue", false, "'Rogue Delegate' is not authorized to issue policy group:operators"},
      {"ghost", "cred_ghost", false, "Cannot find certificate '000102030405"},
      {"ghost", "group_by_delegate", true, "has group:operators"},
      {"other", "cred_by_other_ext", false, "'Other Root' is not trusted root"},
      {"deep", "cred_deep_near", true, "has cred:deep"},
      {"deep", "cred_deep_far", false, "Trust chain deeper than 16 levels"},
      {"cycle", "cred_by_cycle", false, "'Cycle A' is not authorized to issue policy cred:cycle"},
      // Every link is signed by its parent, but the chain as a whole breaks a constraint.
      {"pathlen", "cred_pl0", false, "Certificate chain of 'Pathlen Signer' does not hold"},
      {"under_leaf", "cred_under_leaf", false, "'Under Leaf' is not authorized to issue policy"},
      // A grant's signer needs a key usage for signing, where its certificate names one.
      {"usage", "group_by_ku_keyenc", false, "may not sign"},
      {"usage", "group_by_ku_certsign", false, "may not sign"},
      {"usage", "group_by_eku_server", false, "may not sign"},
      {"usage", "group_by_eku_code", true, "has group:operators"},
      {"usage", "group_by_eku_any", true, "has group:operators"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.blob) + " " + r.policy);
    auto res = with({r.blob});
    const kesh::policy p = pol(r.policy);
    std::string msg;
    EXPECT_EQ(r.verified, res->verify(&p, msg));
    EXPECT_NE(std::string::npos, msg.find(r.msg)) << msg;
  }
}

TEST_F(Resolver, ForgedCandidateDoesNotRideOnAGenuineEntry) {
  auto r = with({"rogue"});
  // The question about ops has to come second: it is the earlier success that a careless reuse of
  // the trustee entry would extend to it.
  const kesh::policy a = pol("group_a_by_rogue"), ops = pol("group_ops_by_rogue");
  std::string msg;
  ASSERT_TRUE(r->verify(&a, msg)) << msg;  // the rogue is now a trustee through its genuine grant
  EXPECT_FALSE(r->verify(&ops, msg));
  EXPECT_TRUE(kesh_test::logged(kesh::LOG_WARNING, "Skip cred:*: no valid signature by 'Test Root'"));
}

TEST_F(Resolver, SecondQuestionIsAnsweredFromTheTrustee) {
  auto r = with({"main"});
  const auto delegate = r->get(cert("delegate").fp());
  EXPECT_TRUE(r->has_policy(pol("group_by_delegate"), delegate));
  EXPECT_EQ("Delegate", r->trustees().at(delegate->fp()).cert->short_name());
  // Emptied here so that the line about an earlier result must come from the second question,
  // which asks for a different policy than the first.
  kesh_test::clear_log();
  EXPECT_TRUE(r->has_policy(pol("cred_star_delegate"), delegate));
  EXPECT_TRUE(kesh_test::logged(kesh::LOG_DEBUG, "Yes, this was computed earlier"));
}

// verify() reports a missing policy through its result and message, whereas has_policy() throws
// for a missing certificate.
TEST_F(Resolver, RefusesMissingArguments) {
  auto r = with({});
  std::string msg;
  EXPECT_FALSE(r->verify(nullptr, msg));
  EXPECT_EQ("invalid parameter", msg);
  EXPECT_THROW(r->has_policy(pol("cred_fw_root"), nullptr), kesh::error);
}

TEST(Iprintf, AppendsShortAndLongText) {
  std::string s = "a";
  kesh::iprintf(s, "%d-%s", 7, "x");
  EXPECT_EQ("a7-x", s);
  // 3000 characters go beyond a modest fixed buffer, and the text already in s must stay in front.
  const std::string big(3000, 'z');
  kesh::iprintf(s, "%s!", big.c_str());
  EXPECT_EQ("a7-x" + big + "!", s);
}

}  // namespace
