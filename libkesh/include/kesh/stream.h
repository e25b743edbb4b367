// Pull streams: the consumer at the end of a chain asks for bytes, each stream asks its source.
#pragma once

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <lzma/LzmaDec.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesh/manifest.h"
#include "kesh/span.h"

namespace kesh {

namespace lib::fs {
struct file;
}

class streamer {
 public:
  explicit streamer(streamer* source = nullptr) : m_source(source) {}
  virtual ~streamer();
  virtual unsigned read(unsigned char* buffer, unsigned length);
  virtual bool eof();
  virtual int size();

  // Puts s between this stream and its source; returns s.
  streamer* prepend(streamer* s);
  streamer* source() const { return m_source; }

 protected:
  streamer* m_source;
  bool m_eof = false;
};

namespace stream {

// Reads until n bytes have come or the source has nothing more; the count that came.
unsigned read_full(streamer* source, unsigned char* buffer, unsigned n);

class filereader : public streamer {
 public:
  explicit filereader(const char* path);
  ~filereader() override;
  unsigned read(unsigned char* buffer, unsigned length) override;
  int size() override { return m_size; }

 private:
  lib::fs::file* m_file = nullptr;
  int m_size = -1;
};

// Bytes held by the caller, as a source (credentials, tests, received images).
class memreader : public streamer {
 public:
  explicit memreader(kesh_gsl::span<unsigned char const> data) : m_data(data) {}
  unsigned read(unsigned char* buffer, unsigned length) override;
  int size() override { return static_cast<int>(m_data.size()); }

 private:
  kesh_gsl::span<unsigned char const> m_data;
  size_t m_pos = 0;
};

class hasher : public streamer {
 public:
  // A fixed underlying type, so that any other value a caller passes can be refused.
  enum hash_type : unsigned char { SHA256 = 0 };
  hasher(streamer* source, hash_type type);
  ~hasher() override;
  unsigned read(unsigned char* buffer, unsigned length) override;
  std::string as_base64(bool qualified);
  bool verify(const char* reference);
  uint64_t count() const { return m_count; }

 private:
  void finish();
  mbedtls_sha256_context m_ctx;
  unsigned char m_digest[32] = {};
  uint64_t m_count = 0;
  bool m_finished = false;
};

class decompressor : public streamer {
 public:
  static constexpr unsigned kBufferSize = 16384;
  static constexpr unsigned kRefillBelow = 8192;
  static constexpr uint32_t kMaxDictionary = 64u << 20;

  decompressor(streamer* source, unsigned input_size, comp_alg algorithm);
  ~decompressor() override;
  unsigned read(unsigned char* buffer, unsigned length) override;
  bool eof() override;

 private:
  void init();
  void refill();
  void drain();
  std::unique_ptr<unsigned char[]> m_ibuf, m_obuf;
  CLzmaDec m_dec;
  bool m_dec_ready = false;
  bool m_started = false;
  bool m_input_done = false;
  uint64_t m_isize;        // whole compressed stream, header included; ~0 when not known
  uint64_t m_readc = 0;    // bytes taken from the source
  unsigned m_ilen = 0;     // undecoded bytes in the input buffer
  unsigned m_opos = 0, m_olen = 0;
  uint32_t m_expected = 0;
  uint64_t m_produced = 0;
};

class decryptor : public streamer {
 public:
  decryptor(streamer* source, kesh_gsl::span<unsigned char const> key, enc_alg algorithm);
  ~decryptor() override;
  unsigned read(unsigned char* buffer, unsigned length) override;
  int size() override;

  static constexpr unsigned kHeaderSize = 32;
  static constexpr unsigned kMacSize = 32;
  static constexpr unsigned kMinBlock = 16;
  static constexpr unsigned kMaxBlock = 1048576;

  void validate_encfile_header();
  void pull();

 private:
  mbedtls_cipher_context_t m_cipher;
  mbedtls_md_context_t m_hmac;
  uint32_t m_block = 0;
  uint32_t m_plain = 0;
  uint64_t m_total = 0;  // ciphertext length T
  uint64_t m_padding = 0;
  std::unique_ptr<unsigned char[]> m_piece, m_out;
  uint64_t m_consumed = 0;
  uint64_t m_delivered = 0;
  unsigned m_waiting = 0, m_pos = 0;
  uint32_t m_piece_no = 0;
  bool m_last = false;
  bool m_header_read = false;
};

class loader : public streamer {
 public:
  static constexpr unsigned kPiece = 4096;
  explicit loader(streamer* source) : streamer(source) {}
  ~loader() override;
  void* load(void* address, unsigned size);
  unsigned wordcount() const { return m_words; }
  // Bytes the source delivered to the last load; less than asked when the image ended early.
  uint64_t loaded() const { return m_loaded; }

 private:
  unsigned m_words = 0;
  std::unique_ptr<unsigned char[]> m_buffer;
  uint64_t m_loaded = 0;
};

}  // namespace stream

}  // namespace kesh
