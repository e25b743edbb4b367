/*
 * Checks how a security context turns policies into upper-case capability names. load() takes a
 * blob and keeps credentials that verify and are valid now, while load_trusted() takes the store's
 * own policies without checking signatures. Repeated loads add to the same context, and the store
 * must be unlocked again after a load, even a failed one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "kesh/security_context.h"
#include "support.h"

namespace {

using pki_test::cert;
using pki_test::fixture;

class SecurityContext : public ::testing::Test {
 protected:
  SecurityContext() { store.root("root"); }
  pki_test::fake_store store;
  const kesh::certificate signer = cert("signer");
};

TEST_F(SecurityContext, CredentialsGrantCurrentVerifiedCredentialsOnly) {
  kesh::security_context ctx;
  ctx.load(store, signer, fixture("main.cpol"));
  EXPECT_EQ(1600000000000ULL, ctx.created());
  // Expired and future credentials, groups and trust grants add nothing; two spellings give one name.
  EXPECT_EQ(std::vector<std::string>{"FIRMWARE"}, ctx.capabilities());
  for (const char* name : {"firmware", "FirmWare", "FIRMWARE"}) EXPECT_TRUE(ctx.has_capability(name)) << name;
  // In "main.cpol" debug has expired, future has not started and operators is a group, so none of
  // them becomes a capability.
  for (const char* name : {"debug", "future", "admins", "anything", "operators"})
    EXPECT_FALSE(ctx.has_capability(name)) << name;
  EXPECT_EQ(0, store.locks);
}

// "ext" is loaded first, yet FIRMWARE precedes FW-TOOLS since 'I' sorts before 'W'; the load order
// does not show.
TEST_F(SecurityContext, LoadsAddUpInByteOrder) {
  kesh::security_context ctx;
  ctx.load(store, signer, fixture("ext.cpol"));
  ctx.load(store, signer, fixture("main.cpol"));
  EXPECT_EQ((std::vector<std::string>{"FIRMWARE", "FW-TOOLS"}), ctx.capabilities());
}

// A policy that fails verification is passed over without an exception, and the creation time is
// still taken from the blob.
TEST_F(SecurityContext, UnverifiedOrEmptyCredentialsGrantNothing) {
  struct row {
    const char* blob;
    unsigned long long created;
  } rows[] = {{"empty", 1577836800000ULL}, {"ghost", 1}, {"other", 1}, {"deep", 1}, {"cycle", 1}};
  for (const auto& r : rows) {
    kesh::security_context ctx;
    ctx.load(store, signer, fixture(std::string(r.blob) + ".cpol"));
    EXPECT_EQ(r.created, ctx.created()) << r.blob;
    // "deep" holds a grant within the depth limit.
    EXPECT_EQ(std::string(r.blob) == "deep" ? 1u : 0u, ctx.capabilities().size()) << r.blob;
  }
}

// The exception leaves load() midway, so the lock has to be released during unwinding.
TEST_F(SecurityContext, BadBlobFailsAndUnlocks) {
  kesh::security_context ctx;
  EXPECT_THROW(ctx.load(store, signer, fixture("with_root.cpol")), kesh::error);
  EXPECT_TRUE(ctx.capabilities().empty());
  EXPECT_EQ(0, store.locks);
}

// cred_ghost counts here although the resolver cannot verify it. The validity period and the kind
// of policy still matter: the expired cred_old and the group add no name.
TEST_F(SecurityContext, StoredGrantsAreTakenWithoutSignatureChecks) {
  store.stored_policy("cred_fw_root").stored_policy("cred_old").stored_policy("group_root").stored_policy("cred_ghost");
  kesh::security_context ctx;
  ctx.load_trusted(store, signer);
  EXPECT_EQ((std::vector<std::string>{"FIRMWARE", "GHOST"}), ctx.capabilities());
}

TEST_F(SecurityContext, NullNameIsFalseWithoutALogLine) {
  kesh::security_context ctx;
  kesh_test::clear_log();
  EXPECT_FALSE(ctx.has_capability(nullptr));
  EXPECT_FALSE(kesh_test::logged(kesh::LOG_DEBUG, "test cred"));
}

TEST(ToUppercase, OnlyAsciiLettersChange) {
  // '{' directly follows 'z' in ASCII, which catches a range check that is off by one.
  EXPECT_EQ("ABC-Z{1", kesh::to_uppercase("abc-z{1"));
  // The two bytes of a UTF-8 letter stay as they are.
  EXPECT_EQ("\xc3\xa4X", kesh::to_uppercase("\xc3\xa4x"));
  EXPECT_EQ("", kesh::to_uppercase(""));
}

}  // namespace
