/*
 * Turns an LZMA stream pulled from another streamer into the plain bytes a caller asks for. The
 * first read runs init, which checks the header, limits the dictionary and sets up the decoder;
 * after that, read alternates between handing out decoded bytes, topping up input through refill
 * and decoding another chunk. Two buffers carry state between calls: m_ibuf holds compressed bytes
 * not yet consumed, and m_obuf holds decoded bytes from m_opos up to m_olen. Once the expected
 * size has been produced, the next pass through read lets drain pull in the remaining input.
 */
#include <algorithm>
#include <cstring>

#include "common/endian/LittleEndian.h"
#include "core/lzma_alone.h"
#include "kesh/error.h"
#include "kesh/stream.h"
#include "kesh/util.h"

namespace kesh {
namespace {

using lzma::g_alloc;
using lzma::kHeaderSize;
using lzma::kPropsSize;

}  // namespace

namespace stream {

// An input_size of unsigned(-1) means unknown and becomes the 64-bit all-ones mark, which init
// later replaces with the size the source reports.
decompressor::decompressor(streamer* source, unsigned input_size, comp_alg algorithm)
    : streamer(source), m_isize(input_size == unsigned(-1) ? ~uint64_t(0) : input_size) {
  if (algorithm != COMP_LZMA) KESH_FAIL("Unsupported decompression algorithm (%d)", int(algorithm));
  if (input_size == unsigned(-1))
    KESH_LOG(LOG_DEBUG, "Don't known input size yet");
  else
    KESH_LOG(LOG_DEBUG, "Decompress %lu bytes", static_cast<unsigned long>(input_size) - kHeaderSize);
  m_ibuf.reset(new unsigned char[kBufferSize]());
  m_obuf.reset(new unsigned char[kBufferSize]());
  LzmaDec_Construct(&m_dec);
}

decompressor::~decompressor() {
  // The decoder owns memory only once LzmaDec_Allocate has succeeded, which may not have happened
  // if init failed or no read was made.
  if (m_dec_ready) LzmaDec_Free(&m_dec, &g_alloc);
}

void decompressor::init() {
  if (!m_source) KESH_FAIL("Cannot init decompressor with a NULL source");
  unsigned char header[kHeaderSize];
  if (stream::read_full(m_source, header, kPropsSize) != kPropsSize) KESH_FAIL("failed to read LZMA header");
  if (stream::read_full(m_source, header + kPropsSize, 8) != 8) KESH_FAIL("failed to read size field");
  m_readc = kHeaderSize;
  const uint64_t size = cc::le::get64(header + kPropsSize);
  if (size == ~uint64_t(0)) KESH_FAIL("LZMA stream size is missing");
  // The size is narrowed to 32 bits below, so anything from 4 GiB upwards has to be refused first.
  if (size >> 32) KESH_FAIL("LZMA stream size %llu is too large", static_cast<unsigned long long>(size));
  m_expected = static_cast<uint32_t>(size);
  KESH_LOG(LOG_DEBUG, "Got %d bytes, LZMA stream size is %lu", int(kHeaderSize), static_cast<unsigned long>(m_expected));

  // The decoder never looks back further than the output it has made, so a dictionary larger
  // than the recorded size is cut to it rather than allocated as the header asks.
  CLzmaProps props;
  if (LzmaProps_Decode(&props, header, kPropsSize) != SZ_OK) KESH_FAIL("failed to alloc LzmaDec");
  // A recorded size of 100000 with a header asking for 8 MiB gives 100000. A recorded size of 500
  // is raised to 4096, the smallest dictionary LZMA works with.
  const uint32_t dictionary = std::min<uint32_t>(props.dicSize, std::max<uint32_t>(m_expected, 1u << 12));
  if (dictionary > kMaxDictionary) KESH_FAIL("LZMA dictionary of %u bytes is too large", unsigned(dictionary));
  // Bytes 1 to 4 of the properties hold the dictionary size in little-endian order, so 100000
  // (0x186A0) is stored as A0 86 01 00 and LzmaDec_Allocate then sees the reduced value.
  for (unsigned i = 0; i < 4; ++i) header[1 + i] = static_cast<unsigned char>(dictionary >> (8 * i));
  if (LzmaDec_Allocate(&m_dec, header, kPropsSize, &g_alloc) != SZ_OK) KESH_FAIL("failed to alloc LzmaDec");
  m_dec_ready = true;
  LzmaDec_Init(&m_dec);

  if (m_isize == ~uint64_t(0)) {
    const int s = m_source->size();
    if (s < 0) KESH_FAIL("Decompressor needs to know input size at this point");
    m_isize = static_cast<uint64_t>(s);
    KESH_LOG(LOG_DEBUG, "Decompressing %u bytes", unsigned(s));
  }
}

void decompressor::refill() {
  if (m_input_done || m_ilen >= kRefillBelow) return;
  // Both counters include the header. The comparison keeps the unsigned subtraction from wrapping
  // when at least m_isize bytes have been read.
  const uint64_t left = m_isize > m_readc ? m_isize - m_readc : 0;
  const unsigned want = static_cast<unsigned>(std::min<uint64_t>(left, kBufferSize - m_ilen));
  if (want == 0) {
    m_input_done = true;
    return;
  }
  const unsigned got = m_source->read(m_ibuf.get() + m_ilen, want);
  if (got == 0) {
    KESH_LOG(LOG_DEBUG, "Read returned 0, set m_eof");
    m_input_done = true;
    return;
  }
  m_readc += got;
  m_ilen += got;
}

// Once the image is complete, the rest of the stored stream (an end mark, the last cipher block)
// is still read, so that every stored byte passes the hash below.
void decompressor::drain() {
  while (!m_input_done) {
    const uint64_t left = m_isize > m_readc ? m_isize - m_readc : 0;
    const unsigned want = static_cast<unsigned>(std::min<uint64_t>(left, kBufferSize));
    const unsigned got = want ? m_source->read(m_ibuf.get(), want) : 0;
    if (got == 0) m_input_done = true;
    m_readc += got;
  }
  m_ilen = 0;
}

unsigned decompressor::read(unsigned char* buffer, unsigned length) {
  if (!m_started) {
    init();
    m_started = true;
  }
  unsigned delivered = 0;
  unsigned stalls = 0;
  while (delivered < length) {
    if (m_opos < m_olen) {
      const unsigned n = std::min(length - delivered, m_olen - m_opos);
      std::memcpy(buffer + delivered, m_obuf.get() + m_opos, n);
      m_opos += n;
      delivered += n;
      continue;
    }
    m_opos = m_olen = 0;
    if (m_produced >= m_expected) {
      if (!m_input_done || m_ilen) {
        drain();
        KESH_LOG(LOG_DEBUG, "All expected data got, break");
      }
      break;
    }
    refill();
    SizeT out_len = std::min<uint64_t>(m_expected - m_produced, kBufferSize);
    SizeT in_len = m_ilen;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes res = LzmaDec_DecodeToBuf(&m_dec, m_obuf.get(), &out_len, m_ibuf.get(), &in_len, LZMA_FINISH_ANY, &status);
    if (res != SZ_OK) {
      KESH_LOG(LOG_DEBUG, "m_obufpos=%d, m_readc=%d, isize=%d", int(m_opos), int(m_readc), int(m_isize));
      hexdump(m_ibuf.get(), std::min(m_ilen, 32u));
      KESH_FAIL("LZMA DecodeToBuf failed, corrupted data?");
    }
    // The decoder may leave a tail of the input unused. It moves to the front so that refill can
    // append behind it, and as the two ranges may overlap this has to be memmove.
    std::memmove(m_ibuf.get(), m_ibuf.get() + in_len, m_ilen - in_len);
    m_ilen -= static_cast<unsigned>(in_len);
    m_olen = static_cast<unsigned>(out_len);
    m_produced += out_len;
    if (in_len || out_len) {
      stalls = 0;
      continue;
    }
    // Neither input nor output moved.
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      m_expected = static_cast<uint32_t>(m_produced);  // the stream ended before its recorded size
      continue;
    }
    // One round without progress is tolerated while more input may arrive; a second in a row, or
    // one after the input has ended, means the image cannot be completed.
    if (m_input_done || ++stalls > 1) KESH_FAIL("All input data consumed but some output still missing");
  }
  return delivered;
}

// A caller that has read exactly the image size may still get false here, because drain runs in
// the following read, the one that returns 0.
bool decompressor::eof() {
  const bool at_end = m_started && ((m_input_done && m_ilen == 0 && m_opos == m_olen) ||
                                    (m_produced >= m_expected && m_opos == m_olen && m_input_done));
  if (at_end && !m_eof) KESH_LOG(LOG_DEBUG, "EOF");
  m_eof = at_end;
  return at_end;
}

}  // namespace stream

}  // namespace kesh
