/*
 * Decrypts an AES-256-CBC file on demand for whoever calls read. The first read checks the header
 * against its HMAC, takes the lengths and the IV from it and allocates the two buffers. After that
 * pull fetches one piece at a time, ciphertext followed by its HMAC, and leaves the plaintext in
 * m_out. read copies from m_out and calls pull again only when that buffer is used up. The CBC
 * chain and the counters carry over between calls, so pieces must be taken in file order.
 */
#include <algorithm>
#include <cstring>

#include "common/endian/LittleEndian.h"
#include "kesh/crypto.h"
#include "kesh/error.h"
#include "kesh/stream.h"
#include "kesh/util.h"

namespace kesh::stream {
namespace {

using cc::le::get16;
using cc::le::get32;

}  // namespace

// A throw from a constructor skips the destructor, so the catch block frees both contexts itself.
// The two init calls stand before the try so that freeing is valid whichever step failed. The key
// must be 32 bytes, since Mbed TLS refuses another length for AES-256.
decryptor::decryptor(streamer* source, kesh_gsl::span<unsigned char const> key, enc_alg algorithm)
    : streamer(source) {
  mbedtls_cipher_init(&m_cipher);
  mbedtls_md_init(&m_hmac);
  try {
    if (algorithm != ENC_AES_CBC) KESH_FAIL("Unsupported decryption algorithm (%d)", int(algorithm));
    KESH_MBEDTLS(mbedtls_cipher_setup(&m_cipher, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC)));
    KESH_MBEDTLS(mbedtls_cipher_setkey(&m_cipher, key.data(), int(8 * key.size()), MBEDTLS_DECRYPT));
    KESH_MBEDTLS(mbedtls_cipher_set_padding_mode(&m_cipher, MBEDTLS_PADDING_PKCS7));
    KESH_MBEDTLS(mbedtls_md_setup(&m_hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1));
    // The HMAC is keyed once here; each later mbedtls_md_hmac_reset starts a new MAC under the
    // same key.
    KESH_MBEDTLS(mbedtls_md_hmac_starts(&m_hmac, key.data(), key.size()));
  } catch (...) {
    mbedtls_md_free(&m_hmac);
    mbedtls_cipher_free(&m_cipher);
    throw;
  }
  KESH_LOG(LOG_DEBUG, "Initialized decryptor with %u bit AES key (%s)", unsigned(8 * key.size()),
           manifest::compute_hash(key).substr(0, 19).c_str());
}

decryptor::~decryptor() {
  mbedtls_md_free(&m_hmac);
  mbedtls_cipher_free(&m_cipher);
}

// Gives -1 until the first read has parsed the header, and also when the length does not fit an
// int.
int decryptor::size() { return m_piece && m_plain <= INT32_MAX ? static_cast<int>(m_plain) : -1; }

void decryptor::validate_encfile_header() {
  unsigned char header[kHeaderSize], stored[kMacSize], computed[kMacSize];
  if (read_full(m_source, header, kHeaderSize) != kHeaderSize) KESH_FAIL("could not read header");
  if (std::memcmp(header, "ENCF", 4) != 0) KESH_FAIL("not an encrypted file");
  const unsigned major = get16(header + 4), minor = get16(header + 6);
  if (major != 1 || minor != 1) KESH_FAIL("unhandled file format version: %u.%u", major, minor);
  if (read_full(m_source, stored, kMacSize) != kMacSize) KESH_FAIL("could not read header HMAC");
  KESH_MBEDTLS(mbedtls_md_hmac_reset(&m_hmac));
  KESH_MBEDTLS(mbedtls_md_hmac_update(&m_hmac, header, kHeaderSize));
  KESH_MBEDTLS(mbedtls_md_hmac_finish(&m_hmac, computed));
  if (!crypto::equal_const_time(computed, stored, kMacSize)) KESH_FAIL("corrupt header");

  m_plain = get32(header + 8);
  m_block = get32(header + 12);
  // PKCS#7 adds at least one byte, so a full block is added when the length is already a multiple
  // of 16: 32 bytes become 48 with padding 16, 33 become 48 with padding 15. The sum is taken in
  // 64 bits because a length close to 2^32 would wrap.
  m_total = (uint64_t(m_plain) + 16) & ~uint64_t(15);
  m_padding = m_total - m_plain;
  KESH_LOG(LOG_DEBUG, "Total of %u bytes of encrypted data, padding %u", unsigned(m_total), unsigned(m_padding));
  // Pieces end on cipher blocks; another block size would split a block between two MACs.
  if (m_block < kMinBlock || m_block > kMaxBlock || m_block % 16) KESH_FAIL("invalid block size: %u bytes", unsigned(m_block));
  KESH_LOG(LOG_DEBUG, "HMAC after every block of %u bytes", unsigned(m_block));
  KESH_MBEDTLS(mbedtls_cipher_set_iv(&m_cipher, header + 16, 16));
  KESH_MBEDTLS(mbedtls_cipher_reset(&m_cipher));
  KESH_LOG(LOG_DEBUG, "Set initialization vector");
  hexdump(header + 16, 16);
  m_piece.reset(new unsigned char[m_block + kMacSize]);
  m_out.reset(new unsigned char[m_block + 16]);
}

void decryptor::pull() {
  const uint64_t rest = m_total - m_consumed;
  unsigned length = m_block + kMacSize;
  // Equality counts as last: if the remainder exactly fills a block and were not marked, the
  // padding would never be removed and the next pull would look for a piece past the end.
  if (rest <= m_block) {
    m_last = true;
    length = static_cast<unsigned>((rest + 15) & ~uint64_t(15)) + kMacSize;
    KESH_LOG(LOG_DEBUG, "Last block detected");
  }
  const unsigned got = read_full(m_source, m_piece.get(), length);
  if (got < length) KESH_FAIL("Asked %u bytes of ciphertext, got nothing", length - got);
  const unsigned cipher_len = length - kMacSize;
  m_consumed += cipher_len;
  ++m_piece_no;

  // The piece number, counted from 1, enters the HMAC as four little-endian bytes after the
  // ciphertext, so equal ciphertext in two places has different MACs. Piece 258 gives 02 01 00 00.
  const unsigned char number[4] = {uint8_t(m_piece_no), uint8_t(m_piece_no >> 8), uint8_t(m_piece_no >> 16),
                                   uint8_t(m_piece_no >> 24)};
  unsigned char computed[kMacSize];
  KESH_MBEDTLS(mbedtls_md_hmac_reset(&m_hmac));
  KESH_MBEDTLS(mbedtls_md_hmac_update(&m_hmac, m_piece.get(), cipher_len));
  KESH_MBEDTLS(mbedtls_md_hmac_update(&m_hmac, number, sizeof number));
  KESH_MBEDTLS(mbedtls_md_hmac_finish(&m_hmac, computed));
  if (!crypto::equal_const_time(computed, m_piece.get() + cipher_len, kMacSize)) {
    hexdump(computed, kMacSize);
    hexdump(m_piece.get() + cipher_len, kMacSize);
    KESH_LOG(LOG_DEBUG, "block %u: integrity check failed", unsigned(m_piece_no));
  }

  size_t n = 0;
  // With padding enabled, Mbed TLS holds back the last 16 bytes until it knows whether more
  // follows. For blocks of 1024 the first update yields 1008 bytes and the next full one 1024;
  // mbedtls_cipher_finish then strips the padding from the block still held.
  KESH_MBEDTLS(mbedtls_cipher_update(&m_cipher, m_piece.get(), cipher_len, m_out.get(), &n));
  if (m_last) {
    KESH_LOG(LOG_DEBUG, "Cipher finish");
    size_t tail = 0;
    KESH_MBEDTLS(mbedtls_cipher_finish(&m_cipher, m_out.get() + n, &tail));
    n += tail;
  }
  m_waiting = static_cast<unsigned>(n);
  m_pos = 0;
  m_delivered += n;
  // A valid padding of another length would hand out a different image than the header announced.
  if (m_last && m_delivered != m_plain)
    KESH_FAIL("decrypted %llu bytes, the header announced %u", static_cast<unsigned long long>(m_delivered),
              unsigned(m_plain));
}

unsigned decryptor::read(unsigned char* buffer, unsigned length) {
  if (!m_source) KESH_FAIL("Decryptor must have source");
  if (!m_header_read) {
    m_header_read = true;
    validate_encfile_header();
    if (!m_piece) {
      KESH_LOG(LOG_DEBUG, "Quit reading, header broken");
      m_eof = true;
      return 0;
    }
  }
  unsigned delivered = 0;
  while (delivered < length && !m_eof) {
    if (m_pos == m_waiting) {
      // Reached when the last piece held nothing but padding, as for an empty plaintext.
      if (m_last) {
        m_eof = true;
        break;
      }
      pull();
      continue;
    }
    const unsigned n = std::min(length - delivered, m_waiting - m_pos);
    std::memcpy(buffer + delivered, m_out.get() + m_pos, n);
    m_pos += n;
    delivered += n;
    if (m_last && m_pos == m_waiting) m_eof = true;
  }
  return delivered;
}

}  // namespace kesh::stream
