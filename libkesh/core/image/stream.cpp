/*
 * Provides a pull chain of byte streams: each stage reads from the one behind it through m_source,
 * and a read of 0 bytes marks the end. Files and memory blocks serve as starting points, a hashing
 * stage digests what passes through it, and a loader pulls the chain into memory. Stages hold
 * plain pointers to their sources and do not delete them, so a source must outlive the stages that
 * read from it.
 */
#include "kesh/stream.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fileapi.h"
#include "kesh/error.h"
#include "kesh/hash.h"

namespace kesh {

streamer::~streamer() = default;

unsigned streamer::read(unsigned char* buffer, unsigned length) {
  if (m_eof) return 0;
  const unsigned n = m_source ? m_source->read(buffer, length) : 0;
  if (n == 0) m_eof = true;
  return n;
}

bool streamer::eof() { return m_eof; }

int streamer::size() { return -1; }

// Inserts s directly behind this stage: a chain this -> old becomes this -> s -> old. If this
// stage had no source, s keeps the one it came with. Calling prepend on the returned s inserts
// still further back.
streamer* streamer::prepend(streamer* s) {
  if (!s) KESH_FAIL("Cannot prepend NULL streamer");
  if (!m_source)
    KESH_LOG(LOG_DEBUG, "Warning, inheriting NULL stream source");
  else
    s->m_source = m_source;
  m_source = s;
  return s;
}

namespace stream {

// A single read may deliver less than asked, so this repeats until n bytes are there or the source
// returns 0. A result below n means that the stream ended early.
unsigned read_full(streamer* source, unsigned char* buffer, unsigned n) {
  unsigned got = 0;
  while (got < n) {
    const unsigned r = source->read(buffer + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

filereader::filereader(const char* path) {
  m_file = lib::fs::open(path, "rb");
  if (!m_file) {
    KESH_LOG(LOG_DEBUG, "Failed to open '%s' (%s)", path, std::strerror(errno));
    // A failed open does not raise; the object starts at its end and its reads return 0.
    m_eof = true;
    return;
  }
  KESH_LOG(LOG_DEBUG, "Opened file '%s'", path);
  const long long size = lib::fs::file_size(path);
  // size() reports an int, so a larger or unknown file size is not recorded.
  if (size >= 0 && size <= INT32_MAX) {
    m_size = static_cast<int>(size);
    KESH_LOG(LOG_DEBUG, "File size is %u", unsigned(m_size));
  }
}

filereader::~filereader() {
  if (m_file) lib::fs::close(m_file);
}

unsigned filereader::read(unsigned char* buffer, unsigned length) {
  if (!m_file) {
    KESH_LOG(LOG_WARNING, "Trying to read non-existent file");
    m_eof = true;
    return 0;
  }
  if (m_eof) return 0;
  const size_t n = lib::fs::read(buffer, length, m_file);
  if (n == 0) m_eof = true;
  return static_cast<unsigned>(n);
}

unsigned memreader::read(unsigned char* buffer, unsigned length) {
  // m_pos grows by at most what is left, so the subtraction cannot wrap.
  const size_t n = std::min<size_t>(length, m_data.size() - m_pos);
  if (n == 0) {
    m_eof = true;
    return 0;
  }
  std::memcpy(buffer, m_data.data() + m_pos, n);
  m_pos += n;
  return static_cast<unsigned>(n);
}

hasher::hasher(streamer* source, hash_type type) : streamer(source) {
  if (type != SHA256) KESH_FAIL("Unsupported hash type '%d'", int(type));
  mbedtls_sha256_init(&m_ctx);
  const int rc = mbedtls_sha256_starts_ret(&m_ctx, 0);
  if (rc != 0) {
    // If KESH_MBEDTLS leaves by an exception, the destructor does not run for this half-built
    // object, so the context is freed first.
    mbedtls_sha256_free(&m_ctx);
    KESH_MBEDTLS(rc);
  }
}

hasher::~hasher() { mbedtls_sha256_free(&m_ctx); }

void hasher::finish() {
  KESH_MBEDTLS(mbedtls_sha256_finish_ret(&m_ctx, m_digest));
  m_finished = true;
  KESH_LOG(LOG_DEBUG, "Computed hash of %10lu bytes '%s'", static_cast<unsigned long>(m_count),
           as_base64(false).c_str());
}

unsigned hasher::read(unsigned char* buffer, unsigned length) {
  if (!m_source) KESH_FAIL("NULL source");
  const unsigned n = m_source->read(buffer, length);
  if (n > 0) {
    if (m_finished) KESH_FAIL("hasher: bytes after the end of the stream");
    KESH_MBEDTLS(mbedtls_sha256_update_ret(&m_ctx, buffer, n));
    m_count += n;
  }
  m_eof = m_source->eof();
  // The digest can be taken once, hence the m_finished guard; bytes that turn up afterwards are an
  // error, as they would be missing from it.
  if (m_eof && !m_finished) finish();
  return n;
}

std::string hasher::as_base64(bool qualified) {
  if (qualified) KESH_LOG(LOG_DEBUG, "Requested qualifed hash string");
  return sha256_text(m_digest, qualified);
}

bool hasher::verify(const char* reference) {
  // A reader that stops at a known length may not have reached the source's end, so the digest is
  // closed here over the bytes seen so far.
  if (!m_finished) {
    KESH_LOG(LOG_DEBUG, "Hash not finished yet");
    finish();
  }
  if (!reference) {
    KESH_LOG(LOG_DEBUG, "Comparing to a NULL string?");
    return false;
  }
  const char* compared = reference;
  const char* dash = std::strchr(reference, '-');
  // In a qualified hash the dash is at index 6: "SHA256-abc" is compared as "abc", and
  // "SHA512-abc" is refused. Other references are compared whole.
  if (dash && dash - reference == 6) {
    if (std::strncmp(reference, "SHA256-", 7) != 0) KESH_FAIL("Unsupported qualified hash '%s'", reference);
    compared = dash + 1;
  }
  const bool same = as_base64(false) == compared;
  KESH_LOG(LOG_DEBUG, "Comparing to reference hash       '%s'  %s", reference, same ? "ok" : "NOT SAME");
  return same;
}

loader::~loader() = default;

void* loader::load(void* address, unsigned size) {
  unsigned char* target = static_cast<unsigned char*>(address);
  if (!target) {
    KESH_LOG(LOG_DEBUG, "Allocate buffer for %u bytes", size);
    m_words = static_cast<unsigned>((uint64_t(size) + 3) / 4);
    KESH_LOG(LOG_DEBUG, "Wordcount is %u", m_words);
    // Sixteen spare words give 64 bytes of room for aligning the start. A size of 10 needs 3
    // words, so 76 bytes are allocated.
    const uint64_t bytes = (uint64_t(m_words) + 16) * 4;
    if (bytes > SIZE_MAX) KESH_FAIL("Cannot allocate %u bytes", size);
    m_buffer.reset(new unsigned char[static_cast<size_t>(bytes)]);
    KESH_LOG(LOG_DEBUG, "Target address is %p", static_cast<void*>(m_buffer.get()));
    const uintptr_t start = reinterpret_cast<uintptr_t>(m_buffer.get());
    // An address 16 bytes past a 64-byte boundary moves up by 48. The outer % 64 keeps an aligned
    // address where it is instead of moving it by 64.
    target = m_buffer.get() + ((64 - start % 64) % 64);
    KESH_LOG(LOG_DEBUG, "Aligned address is %p", static_cast<void*>(target));
  }
  KESH_LOG(LOG_DEBUG, "Loading %u bytes to %p...", size, static_cast<void*>(target));
  unsigned char* at = target;
  uint64_t total = 0;
  auto piece = [&](unsigned n) {
    // A source that runs short raises nothing here; m_loaded records how many bytes arrived.
    const unsigned got = m_source ? m_source->read(at, n) : 0;
    at += got;
    total += got;
  };
  for (unsigned i = 0; i < size / kPiece; ++i) piece(kPiece);
  if (size % kPiece) piece(size % kPiece);
  m_loaded = total;
  KESH_LOG(LOG_DEBUG, "Loaded %lu bytes", static_cast<unsigned long>(total));
  // Without a caller's address the result points into m_buffer, so it is lost with this object or
  // at the next such load.
  return target;
}

}  // namespace stream
}  // namespace kesh
