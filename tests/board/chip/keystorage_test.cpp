// Chip-backed keys: configuration and personalisation, keys in the chip signing for mbedTLS and
// agreeing on secrets, and the chip's random numbers as an entropy source.
#include <gtest/gtest.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "support/chip_board.h"
#include "fixtures.h"
#include "kesh/keystorage.h"
#include "kesh/random.h"

using namespace chip_test;
using kesh::keystorage;
using kesh_test::error_of;
using sim::atecc::Kind;

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The last argument 0 selects SHA-256; 1 would give SHA-224. The raw digest goes to
// mbedtls_pk_sign, while openssl later gets the message and hashes it itself.
bytes digest_of(const bytes& message) {
  bytes d(32);
  mbedtls_sha256_ret(message.data(), message.size(), d.data(), 0);
  return d;
}

std::string public_pem(mbedtls_pk_context* pk) {
  // mbedTLS ends the PEM text with a NUL, so the buffer can be read as a C string. Zeroing it
  // first makes a failed write come back as an empty string.
  unsigned char pem[512] = {};
  EXPECT_EQ(mbedtls_pk_write_pubkey_pem(pk, pem, sizeof pem), 0);
  return reinterpret_cast<const char*>(pem);
}

}  // namespace

// Takes one store per chip kind through its life: opened, configured, personalised, key made,
// signing, key agreement, key replaced. What leaves the chip is then checked on the host against
// the simulator, the host tool and openssl. Refused steps sit between the working ones, so each
// error is tested in the state that causes it.
TEST(ChipKeys, PersonalisedStoreSignsAndAgreesInsideTheChip) {
  const bytes message = {'m', 'a', 'n', 'i', 'f', 'e', 's', 't'};
  const bytes digest = digest_of(message);
  // The peer's private scalar is known here, so the host can work out the same shared secret from
  // the other side.
  const bytes peer_scalar(32, 0x29);
  const bytes peer_pub = unhex(host_tool("pub " + hex(peer_scalar)));
  for (Kind kind : {Kind::ATECC508A, Kind::ATECC608B}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ChipBoard board(kind);
    const std::string name = kind == Kind::ATECC508A ? "ATECC508A" : "ATECC608B";
    bytes sig(MBEDTLS_PK_SIGNATURE_MAX_SIZE), secret, first_pub, second_pub;
    std::string pem;
    const auto r = board.run([&] {
      keystorage ks(board.bus.get());
      EXPECT_EQ(ks.device_info(keystorage::INFO_SUMMARY), "Atmel " + name + " at 0xc0: opened");
      // The query has woken the chip, and it must be asleep again once the summary is returned.
      EXPECT_FALSE(board.chip->awake());
      // The order is fixed: authkey first, then configure, then personalize. Personalising a store
      // that has no authkey is refused.
      EXPECT_TRUE(has(error_of([&] { ks.personalize(); }), "authkey not set"));
      ks.set_authkey(kAuthKey);
      ks.configure();
      EXPECT_EQ(ks.device_info(keystorage::INFO_SUMMARY), "Atmel " + name + " at 0xc0: opened, configured");
      ks.personalize();
      const std::string info = ks.device_info(keystorage::INFO_CONFIG);
      // rfind with position 0 can match at the start alone, so this is a prefix test. The EEPROM
      // listing that follows is left uncompared.
      EXPECT_EQ(info.rfind("Atmel " + name + " at 0xc0: opened, configured, personalized\nCryptochip EEPROM", 0), 0u)
          << info;
      // Locking the data zone is one-way on these chips, so a second personalisation has to be
      // turned down.
      EXPECT_TRUE(has(error_of([&] { ks.personalize(); }), "data already locked"));

      EXPECT_TRUE(has(error_of([&] { ks.get_pkey(4); }), "invalid keyslot"));
      EXPECT_TRUE(has(error_of([&] { ks.generate_pkey(4); }), "invalid keyslot"));
      // Index 1 is in range, unlike 4, but holds no key until generate_pkey has run.
      EXPECT_TRUE(has(error_of([&] { ks.get_pkey(1); }), "slot 1 does not contain a valid EC private key"));
      ks.generate_pkey(1);
      keystorage::hwpkey* key = ks.get_pkey(1);
      // The index given to get_pkey is not the chip's slot number: index 1 is kept in slot 2,
      // which is why the simulator is asked for publicKey(2) below.
      EXPECT_EQ(key->slot(), 2);
      // A second call returns the same object. It belongs to the store, so the test does not free
      // it.
      EXPECT_EQ(ks.get_pkey(1), key);
      unsigned char xy[64];
      // Each coordinate is written big-endian and padded to 32 bytes, so a value with leading
      // zeros still keeps Y at offset 32.
      ASSERT_EQ(mbedtls_mpi_write_binary(&key->ec_keypair()->Q.X, xy, 32), 0);
      ASSERT_EQ(mbedtls_mpi_write_binary(&key->ec_keypair()->Q.Y, xy + 32, 32), 0);
      first_pub.assign(xy, xy + 64);
      pem = public_pem(key->pk_context());

      mbedtls_pk_context* pk = key->pk_context();
      EXPECT_STREQ(mbedtls_pk_get_name(pk), "EC");
      EXPECT_EQ(mbedtls_pk_get_bitlen(pk), 256u);
      EXPECT_TRUE(mbedtls_pk_can_do(pk, MBEDTLS_PK_ECDSA));
      size_t len = 0;
      // Hash length 0 lets mbedTLS take the length from the digest type. No random function is
      // passed, so signing must work without one from the host.
      ASSERT_EQ(mbedtls_pk_sign(pk, MBEDTLS_MD_SHA256, digest.data(), 0, sig.data(), &len, nullptr, nullptr), 0);
      // A DER signature varies in length, so the buffer is cut to what was written before it is
      // verified or saved.
      sig.resize(len);
      EXPECT_EQ(mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, digest.data(), 32, sig.data(), sig.size()), 0);
      bytes tampered = sig;
      // The last byte is the low end of s, so the DER framing stays intact and the verification
      // itself has to fail.
      tampered[tampered.size() - 1] ^= 1;
      EXPECT_NE(mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, digest.data(), 32, tampered.data(), tampered.size()), 0);
      // The wrong digest fails before the chip hears of it.
      board.chip->clearCounters();
      unsigned char other[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
      EXPECT_EQ(mbedtls_pk_sign(pk, MBEDTLS_MD_SHA1, digest.data(), 20, other, &len, nullptr, nullptr),
                MBEDTLS_ERR_PK_BAD_INPUT_DATA);
      // The 4 is the numeric value of MBEDTLS_MD_SHA1.
      EXPECT_TRUE(kesh_test::logged(kesh::LOG_ERROR, "md algorithm is not SHA256: 4"));
      EXPECT_TRUE(board.chip->opcodes().empty());

      mbedtls_ecp_point q;
      mbedtls_ecp_point_init(&q);
      ASSERT_EQ(mbedtls_mpi_read_binary(&q.X, peer_pub.data(), 32), 0);
      ASSERT_EQ(mbedtls_mpi_read_binary(&q.Y, peer_pub.data() + 32, 32), 0);
      // Z = 1 marks the point as affine. After init Z is 0, which would mean the point at
      // infinity.
      ASSERT_EQ(mbedtls_mpi_lset(&q.Z, 1), 0);
      secret = key->ecdh(q);
      // A chip that refuses the agreement gives an error, not a secret of zeros.
      board.chip->inject(sim::atecc::Chip::Fault::Status, 4, 0x0F, 0x43);
      // The same point gave a secret just before, so this failure comes from the injected status
      // alone.
      EXPECT_TRUE(has(error_of([&] { key->ecdh(q); }), "ECDH failed"));
      mbedtls_ecp_point_free(&q);

      // A new private key replaces the cached public key.
      ks.generate_pkey(1);
      // The key is fetched again and the earlier pointer is not used past this point. The
      // signature, PEM and secret all belong to the first key.
      keystorage::hwpkey* fresh = ks.get_pkey(1);
      ASSERT_EQ(mbedtls_mpi_write_binary(&fresh->ec_keypair()->Q.X, xy, 32), 0);
      ASSERT_EQ(mbedtls_mpi_write_binary(&fresh->ec_keypair()->Q.Y, xy + 32, 32), 0);
      second_pub.assign(xy, xy + 64);
    });
    ASSERT_TRUE(r.returned) << r.detail;
    // An ASSERT inside the lambda leaves just the lambda, so this size check catches a run that
    // stopped before reading the key.
    EXPECT_EQ(first_pub.size(), 64u);
    EXPECT_NE(first_pub, second_pub);
    EXPECT_EQ(second_pub, board.chip->publicKey(2));
    // Peer scalar times chip public key equals chip private key times peer public key. It takes
    // first_pub because the secret was agreed before the key was replaced.
    EXPECT_EQ(secret, unhex(host_tool("ecdh " + hex(peer_scalar) + " " + hex(first_pub))));

    // Any ECDSA verifier holding the public key accepts the chip's signature.
    kesh_test::write_host(board.dir + "/pub.pem", bytes(pem.begin(), pem.end()));
    kesh_test::write_host(board.dir + "/msg", message);
    kesh_test::write_host(board.dir + "/sig", sig);
    EXPECT_TRUE(has(kesh_test::run("openssl dgst -sha256 -verify " + board.dir + "/pub.pem -signature " + board.dir +
                                   "/sig " + board.dir + "/msg"),
                    "Verified OK"));
  }
}

TEST(ChipKeys, EntropyIsTheXorOfEveryPersonalisedChip) {
  ChipBoard board;
  const bytes r1(32, 0x0F), r2(32, 0x3C);
  const auto r = board.run([&] {
    // Starting at 99 shows that the zero below was written by the call.
    size_t olen = 99;
    unsigned char out[48];
    // Having no registered store is not an error: the source succeeds and contributes zero bytes.
    EXPECT_EQ(keystorage::entropy(nullptr, out, sizeof out, &olen), 0);
    EXPECT_EQ(olen, 0u);

    keystorage first(board.bus.get());
    first.open();
    kesh_test::clear_log();
    first.register_random();  // a fresh chip hands out a fixed pattern: not registered
    EXPECT_TRUE(kesh_test::logged(kesh::LOG_WARNING, "crypto chip not personalized"));
    EXPECT_EQ(keystorage::entropy(nullptr, out, sizeof out, &olen), 0);
    EXPECT_EQ(olen, 0u);

    first.set_authkey(kAuthKey);
    first.configure();
    first.personalize();
    first.register_random();
    {
      // This second store opens the same simulated chip, already personalised, so it needs no
      // authkey. With two stores registered, one entropy call draws two random blocks.
      keystorage second(board.bus.get());
      second.open();
      second.register_random();
      board.chip->queueRandom(r1);
      board.chip->queueRandom(r2);
      ASSERT_EQ(keystorage::entropy(nullptr, out, sizeof out, &olen), 0);
      ASSERT_EQ(olen, 32u);
      // 0x0F ^ 0x3C = 0x33 in each byte. Of the 48 bytes asked for, 32 are delivered, the size of
      // one block.
      EXPECT_EQ(bytes(out, out + 32), bytes(32, 0x33));
      board.chip->queueRandom(r1);
      board.chip->queueRandom(r2);
      ASSERT_EQ(keystorage::entropy(nullptr, out, 16, &olen), 0);
      EXPECT_EQ(olen, 16u);
      // A chip that fails its Random fails the source.
      board.chip->inject(sim::atecc::Chip::Fault::Status, 3, 0x0F, 0x1B);
      EXPECT_EQ(keystorage::entropy(nullptr, out, 32, &olen), MBEDTLS_ERR_ENTROPY_SOURCE_FAILED);
      // The length drops from 16 to 0, so a caller cannot count bytes from the failed call.
      EXPECT_EQ(olen, 0u);
    }
    // The store that is gone no longer counts.
    board.chip->queueRandom(r1);
    ASSERT_EQ(keystorage::entropy(nullptr, out, 32, &olen), 0);
    // With one store left there is nothing to XOR with, so the queued block comes out unchanged.
    EXPECT_EQ(bytes(out, out + 32), r1);
  });
  EXPECT_TRUE(r.returned) << r.detail;
}
