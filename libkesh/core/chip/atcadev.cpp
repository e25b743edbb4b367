/*
 * Drives an ATECC crypto chip over I2C, from single command packets up to authorised and encrypted
 * use of its keys. A command method passes its parameters to command(), which frames them with
 * count and CRC; xfer() then wakes the chip, sends, polls for the answer and idles it, and the
 * method judges the answer by its length. open() has to come first: it fills m_config, the host's
 * copy of the configuration zone, and m_kind, and later calls decide by both. authorize() and
 * read_enc() chain commands that build on the chip's TempKey and repeat its hashes on the host.
 */
#include "kesh/atcadev.h"

#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "kesh/error.h"
#include "kesh/osa_process.h"
#include "kesh/random.h"
#include "kesh/util.h"

namespace kesh {

namespace {

// OP_NONCE and OP_GENDIG also go into hashes that the host computes to match the chip's, so a
// wrong value there would spoil authorisation and encrypted reads as well as the command itself.
enum : unsigned char {
  OP_READ = 0x02,
  OP_WRITE = 0x12,
  OP_GENDIG = 0x15,
  OP_NONCE = 0x16,
  OP_LOCK = 0x17,
  OP_RANDOM = 0x1B,
  OP_CHECKMAC = 0x28,
  OP_INFO = 0x30,
  OP_GENKEY = 0x40,
  OP_SIGN = 0x41,
  OP_ECDH = 0x43,
  OP_SELFTEST = 0x77,
};

// First byte of a bus write, which tells the chip what to do with the rest. It lies outside the
// packet's count and CRC.
enum : unsigned char { WORD_SLEEP = 0x01, WORD_IDLE = 0x02, WORD_COMMAND = 0x03 };

// Answer sizes include the count byte and two CRC bytes, so a status answer is 1 + 1 + 2 = 4. The
// methods tell data from an error status by comparing the count with these sizes.
constexpr unsigned kStatusSize = 4;
constexpr unsigned kBlockSize = 35;  // count, 32 bytes, CRC
constexpr unsigned kPointSize = 67;  // count, 64 bytes, CRC
constexpr unsigned kInfoSize = 7;
// One read follows each 1 ms sleep, which bounds the wait for an answer at about a second plus the
// time of the reads.
constexpr unsigned kPolls = 1000;
constexpr int kWakeAttempts = 3;
constexpr int kAttempts = 3;
// Serial number bytes that every chip of the family has fixed: SN[8], SN[0], SN[1].
constexpr unsigned char kSn8 = 0xEE, kSn0 = 0x01, kSn1 = 0x23;

void sha256(unsigned char* out, std::initializer_list<std::pair<const void*, size_t>> parts) {
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  for (const auto& p : parts) mbedtls_sha256_update_ret(&ctx, static_cast<const unsigned char*>(p.first), p.second);
  mbedtls_sha256_finish_ret(&ctx, out);
  mbedtls_sha256_free(&ctx);
}

// Nonce mode 0: TempKey := SHA-256(RandOut, NumIn, opcode, mode, 0).
void nonce_tempkey(unsigned char* tempkey, const unsigned char* randout, const unsigned char* numin) {
  // Closes a message of 32 + 20 + 3 = 55 bytes. The mode byte is fixed at 0, so the result matches
  // the chip only after a nonce run in that mode.
  static const unsigned char tail[] = {OP_NONCE, 0x00, 0x00};
  sha256(tempkey, {{randout, 32}, {numin, 20}, {tail, sizeof tail}});
}

// A data answer, or none, yields NO_STATUS. That value must differ from 0 and 3, which open()
// takes from selftest() as a passed test and as the sign of an ATECC508A.
unsigned status_of(const unsigned char* resp, unsigned count) {
  return count == kStatusSize ? resp[1] : atcadev::NO_STATUS;
}

}  // namespace

// Room is found by subtraction, so a huge n cannot wrap a sum and slip past the check; this relies
// on pos never exceeding capacity. When the room is too small, nothing is copied.
void cbuf_append(atca_cbuf& buf, const void* bytes, unsigned n) {
  const unsigned room = buf.capacity - buf.pos;
  if (n > room) KESH_FAIL("expected space %u, got %u", n, room);
  std::memcpy(buf.start + buf.pos, bytes, n);
  buf.pos += n;
}

// Polynomial 0x8005, start value 0, the bits of each byte taken lowest first. For the single byte
// 0x01 the first bit gives 0x8005, the second shifts and folds that to 0x800F, and the eighth
// leaves 0x8303.
uint16_t atca_crc16(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned in = (p[i] >> bit) & 1u;
      const unsigned top = crc >> 15;
      crc = static_cast<uint16_t>(crc << 1);
      if (in != top) crc ^= 0x8005;
    }
  }
  return crc;
}

// The count covers itself and the CRC, which arrives low byte first. A success answer is 04 00 03
// 40: count 4, status 0, and 0x4003 as the CRC of the first two bytes. The bounds are tested first
// because count serves as an index; a buffer left at zero fails there too.
bool atca_check_resp(const unsigned char* resp, unsigned resp_len) {
  const unsigned count = resp[0];
  if (count < kStatusSize || count > resp_len) return false;
  return atca_crc16(resp, count - 2) == (resp[count - 2] | resp[count - 1] << 8);
}

atcadev::atcadev(osa_i2cbus* bus, unsigned address) : m_bus(bus), m_address(address) {}

const char* atcadev::kind_name() const {
  switch (m_kind) {
    case ATECC508A:
      return "ATECC508A";
    case ATECC608A:
      return "ATECC608A";
    case ATECC608B:
      return "ATECC608B";
    default:
      return "<unknown>";
  }
}

// Three failed tries are not reported to the caller: xfer() goes on and learns of the trouble when
// its write is refused.
void atcadev::wake_chip() {
  for (int i = 0; i < kWakeAttempts; ++i) {
    if (m_bus->wake(m_address)) return;
    KESH_LOG(LOG_WARNING, "Failed to wake up crypto chip");
    osa_sleep_ms(1);
  }
}

// A missing bus, a refused write, a timeout, a bus exception and a bad CRC all come back as false,
// so the retry loops of the command methods have one kind of failure to handle.
bool atcadev::xfer(const unsigned char* cmd, unsigned cmd_len, unsigned char* resp, unsigned resp_len) {
  if (!m_bus) {
    KESH_LOG(LOG_WARNING, "Cannot send to I2C bus");
    return false;
  }
  try {
    // Held from waking to idling, so that no other holder of the guard can put a transfer between
    // a command and its answer.
    osa_i2c_guard guard(m_bus);
    wake_chip();
    if (!m_bus->write(m_address, cmd, cmd_len)) {
      KESH_LOG(LOG_WARNING, "Cannot send to I2C bus");
      return false;
    }
    bool received = false;
    // The chip does not answer a read while it is still working, so a failed read here means "not
    // yet" and is no error until the polls run out.
    for (unsigned i = 0; i < kPolls && !received; ++i) {
      osa_sleep_ms(1);
      received = m_bus->read(m_address, resp, resp_len);
    }
    // Idle, not sleep: an idle chip keeps TempKey, which a nonce leaves behind for the gendig,
    // checkmac or sign that follows. The word is sent after a timeout as well.
    const unsigned char idle = WORD_IDLE;
    m_bus->write(m_address, &idle, 1);
    if (!received) {
      KESH_LOG(LOG_WARNING, "Incomplete receive");
      return false;
    }
  } catch (const std::exception& e) {
    KESH_LOG(LOG_WARNING, "I2C bus failure: %s", e.what());
    return false;
  }
  if (!atca_check_resp(resp, resp_len)) {
    KESH_LOG(LOG_WARNING, "atca_check_resp failed");
    return false;
  }
  return true;
}

// Gives the answer's count byte, or 0 if the exchange failed; a valid answer counts at least 4, so
// the two cannot be confused. data may have up to 96 bytes, the packet's 104 less 6 of header and
// 2 of CRC, and cbuf_append() fails beyond that.
unsigned atcadev::command(unsigned char opcode, unsigned char p1, uint16_t p2, const unsigned char* data, unsigned len,
                          unsigned char* resp, unsigned resp_len) {
  unsigned char packet[8 + 96];
  atca_cbuf buf{packet, 0, sizeof packet};
  // The 7 stands for count, opcode, p1, two bytes of p2 and two of CRC. A command without data
  // thus has count 7, a CRC over the 5 bytes after the word byte, and 8 bytes on the bus.
  const unsigned char head[] = {WORD_COMMAND, static_cast<unsigned char>(len + 7), opcode,
                                p1,           static_cast<unsigned char>(p2),      static_cast<unsigned char>(p2 >> 8)};
  cbuf_append(buf, head, sizeof head);
  if (len) cbuf_append(buf, data, len);
  const uint16_t crc = atca_crc16(packet + 1, buf.pos - 1);
  const unsigned char tail[] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8)};
  cbuf_append(buf, tail, sizeof tail);
  std::memset(resp, 0, resp_len);
  return xfer(packet, buf.pos, resp, resp_len) ? resp[0] : 0;
}

// A 4-byte read is answered with 7 bytes and a 32-byte read with 35, so neither can be mistaken
// for a 4-byte status. out is left alone on failure.
bool atcadev::read(unsigned char zone, unsigned char flags, uint16_t address, unsigned char* out) {
  const unsigned n = (flags & READ_32) ? 32 : 4;
  unsigned char resp[kBlockSize];
  const unsigned count = command(OP_READ, zone | flags, address, nullptr, 0, resp, n + 3);
  if (count == n + 3) {
    std::memcpy(out, resp + 1, n);
    secure_wipe(resp, sizeof resp);
    return true;
  }
  if (count == kStatusSize)
    KESH_LOG(LOG_WARNING, "read failed: 0x%02x", resp[1]);
  else if (count)
    KESH_LOG(LOG_WARNING, "unexpected response size: %u", count);
  return false;
}

// READ_32 selects the size for writes too. The MAC, when given, follows the data as 32 further
// bytes, which makes 64 at most and fills body exactly.
bool atcadev::write(unsigned char zone, unsigned char flags, uint16_t address, const unsigned char* data,
                    const unsigned char* mac) {
  unsigned char body[64];
  const unsigned n = (flags & READ_32) ? 32 : 4;
  std::memcpy(body, data, n);
  if (mac) std::memcpy(body + n, mac, 32);
  unsigned char resp[kStatusSize];
  const unsigned count = command(OP_WRITE, zone | flags, address, body, n + (mac ? 32 : 0), resp, sizeof resp);
  secure_wipe(body, sizeof body);
  if (count == kStatusSize && resp[1] == 0) return true;
  if (count) KESH_LOG(LOG_WARNING, "write failed: 0x%02x", status_of(resp, count));
  return false;
}

void atcadev::lock(unsigned char mode, uint16_t crc) {
  unsigned char resp[kStatusSize];
  const unsigned count = command(OP_LOCK, mode, crc, nullptr, 0, resp, sizeof resp);
  if (count != kStatusSize || resp[1] != 0) KESH_FAIL("locking failed");
  // Words 21 and 22 are bytes 84 to 91, where the lock state lives; without this m_config would
  // still show the state before the lock. A failure here is thrown although the chip is locked by
  // then.
  if (!read(ZONE_CONFIG, 0, 21, m_config + 84) || !read(ZONE_CONFIG, 0, 22, m_config + 88))
    KESH_FAIL("cannot read the lock state back");
}

// The random modes take 20 bytes from the host and return 32 random bytes from the chip.
// Pass-through loads the caller's 32 bytes and gets just a status back, so out may be null there.
// Wrong sizes fail at once, while chip errors get three attempts.
bool atcadev::nonce(nonce_op_t op, const unsigned char* input, unsigned input_len, unsigned char* out,
                    unsigned out_len) {
  if (op == NONCE_RANDOM || op == NONCE_RANDOM_NO_SEED) {
    if (input_len != 20) KESH_FAIL("numin size should be 20");
    if (out_len < 32) KESH_FAIL("res size should be at least 32");
  } else if (op == NONCE_PASSTHROUGH) {
    if (input_len != 32) KESH_FAIL("numin size should be 32");
  } else {
    KESH_FAIL("invalid operation: %u", static_cast<unsigned>(op));
  }
  for (int left = kAttempts - 1; left >= 0; --left) {
    unsigned char resp[kBlockSize];
    const unsigned count =
        command(OP_NONCE, op, 0, input, input_len, resp, op == NONCE_PASSTHROUGH ? kStatusSize : kBlockSize);
    if (op == NONCE_PASSTHROUGH) {
      if (count == kStatusSize && resp[1] == 0) return true;
      if (count == kStatusSize)
        KESH_LOG(LOG_WARNING, "command error: %u %u", resp[1], static_cast<unsigned>(left));
      else if (count)
        KESH_LOG(LOG_WARNING, "unexpected response size, resp: %u %u", count, static_cast<unsigned>(left));
    } else {
      if (count == kBlockSize) {
        std::memcpy(out, resp + 1, 32);
        return true;
      }
      if (count) KESH_LOG(LOG_WARNING, "unexpected response size, resp: %u", count);
    }
    try_to_recover();
  }
  return false;
}

// Hashes a stored key into TempKey, so a nonce has to come before it. other, when given, is read
// as 4 bytes.
bool atcadev::gendig(unsigned char mode, uint16_t keyid, const unsigned char* other) {
  if (mode > 2) KESH_FAIL("invalid mode: %u", static_cast<unsigned>(mode));
  KESH_LOG(LOG_DEBUG, "gendig param1=%#x param2=%#x", static_cast<unsigned>(mode), static_cast<unsigned>(keyid));
  unsigned char resp[kStatusSize];
  const unsigned count = command(OP_GENDIG, mode, keyid, other, other ? 4 : 0, resp, sizeof resp);
  if (count == kStatusSize && resp[1] == 0) return true;
  if (count) KESH_LOG(LOG_WARNING, "command error: %u", status_of(resp, count));
  return false;
}

// A null other leaves 13 zero bytes in the body, and authorize() hashes zeros in their place.
// False means a wrong MAC or a failed exchange alike.
bool atcadev::checkmac(unsigned char mode, uint16_t keyid, const unsigned char* challenge,
                       const unsigned char* response, const unsigned char* other) {
  KESH_LOG(LOG_DEBUG, "checkmac param1=%#x param2=%#x", static_cast<unsigned>(mode), static_cast<unsigned>(keyid));
  unsigned char body[32 + 32 + 13] = {};
  if (challenge) std::memcpy(body, challenge, 32);
  std::memcpy(body + 32, response, 32);
  if (other) std::memcpy(body + 64, other, 13);
  unsigned char resp[kStatusSize];
  const unsigned count = command(OP_CHECKMAC, mode, keyid, body, sizeof body, resp, sizeof resp);
  secure_wipe(body, sizeof body);
  if (count && count != kStatusSize) KESH_LOG(LOG_WARNING, "bad response size: %u", count);
  return count == kStatusSize && resp[1] == 0;
}

bool atcadev::info(unsigned char mode, uint16_t param2, unsigned char* out) {
  unsigned char resp[kInfoSize];
  const unsigned count = command(OP_INFO, mode, param2, nullptr, 0, resp, sizeof resp);
  if (count == kInfoSize) {
    std::memcpy(out, resp + 1, 4);
    return true;
  }
  if (count) KESH_LOG(LOG_WARNING, "command error: %u", status_of(resp, count));
  return false;
}

unsigned atcadev::selftest(unsigned char mode) {
  unsigned char resp[kStatusSize];
  const unsigned count = command(OP_SELFTEST, mode, 0, nullptr, 0, resp, sizeof resp);
  const unsigned status = status_of(resp, count);
  if (status != 0) KESH_LOG(LOG_WARNING, "atca selftest failed: %u", status);
  return status;
}

// The mode decides what happens to the slot: keystorage passes 4 to create a new private key and 0
// to derive the public key of the stored one. Both answer with the public point, 32 bytes of X and
// then 32 of Y.
bool atcadev::genkey(unsigned char mode, uint16_t keyid, unsigned char* x, unsigned char* y) {
  KESH_LOG(LOG_DEBUG, "genkey param1=%#x param2=%#x", static_cast<unsigned>(mode), static_cast<unsigned>(keyid));
  static const unsigned char other[3] = {};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char resp[kPointSize];
    const unsigned count = command(OP_GENKEY, mode, keyid, other, sizeof other, resp, sizeof resp);
    if (count == kPointSize) {
      std::memcpy(x, resp + 1, 32);
      std::memcpy(y, resp + 33, 32);
      return true;
    }
    const unsigned status = status_of(resp, count);
    if (status == 0x05) KESH_LOG(LOG_WARNING, "ECC_FAULT");
    KESH_LOG(LOG_WARNING, "command error: %u", status);
    try_to_recover();
  }
  return false;
}

// With the mode that hwpk_sign() passes, the message is what TempKey holds, so the digest must be
// loaded by a pass-through nonce just before.
bool atcadev::sign(unsigned char mode, uint16_t keyid, unsigned char* r, unsigned char* s) {
  KESH_LOG(LOG_DEBUG, "sign param1=%#x param2=%#x", static_cast<unsigned>(mode), static_cast<unsigned>(keyid));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char resp[kPointSize];
    const unsigned count = command(OP_SIGN, mode, keyid, nullptr, 0, resp, sizeof resp);
    if (count == kPointSize) {
      std::memcpy(r, resp + 1, 32);
      std::memcpy(s, resp + 33, 32);
      return true;
    }
    KESH_LOG(LOG_WARNING, "bad response: %u", status_of(resp, count));
    try_to_recover();
  }
  return false;
}

bool atcadev::random(unsigned char mode, unsigned char* out) {
  for (int left = kAttempts - 1; left >= 0; --left) {
    unsigned char resp[kBlockSize];
    const unsigned count = command(OP_RANDOM, mode, 0, nullptr, 0, resp, sizeof resp);
    if (count == kBlockSize) {
      std::memcpy(out, resp + 1, 32);
      secure_wipe(resp, sizeof resp);
      return true;
    }
    KESH_LOG(LOG_WARNING, "failed to read random, resp: %u %u", status_of(resp, count), static_cast<unsigned>(left));
    try_to_recover();
  }
  return false;
}

// Returns 0 with the secret in out, 1 when the chip has stored it in the slot after keyid, from
// where read_enc() must fetch it, and 2 on failure. A keyid above 15 or a slot not set up for ECDH
// throws instead.
int atcadev::ecdh(uint16_t keyid, const unsigned char* x, const unsigned char* y, unsigned char* out,
                  const unsigned char* io_key) {
  if (keyid >= 16) KESH_FAIL("invalid keyid");
  // Slot k has its SlotConfig at byte 20 + 2k and its KeyConfig at 96 + 2k, low byte first, so
  // slot 2 uses bytes 24 and 100. A low byte of 0xCF has bits 2 and 3 set: ECDH is allowed and its
  // result goes to a slot.
  const unsigned char slot_low = m_config[20 + 2 * keyid];
  if (!(m_config[96 + 2 * keyid] & 0x01)) KESH_FAIL("keyid %u is not an EC private key", static_cast<unsigned>(keyid));
  if (!(slot_low & 0x04)) KESH_FAIL("ECDH not allowed for keyid %u", static_cast<unsigned>(keyid));
  // Masked output needs a chip other than the ATECC508A, the bit that set_io_protection() sets in
  // byte 90, and the shared key. It goes before the slot setting: the secret then comes back in
  // the answer even if bit 3 is set.
  const bool protected_out = m_kind != ATECC508A && (m_config[90] & 0x02) && io_key;
  const unsigned char mode = protected_out ? 0x0E : 0x00;
  const bool to_slot = !protected_out && (slot_low & 0x08);
  KESH_LOG(LOG_DEBUG, "ecdh param1=%#x param2=%#x", static_cast<unsigned>(mode), static_cast<unsigned>(keyid));
  unsigned char point[64];
  std::memcpy(point, x, 32);
  std::memcpy(point + 32, y, 32);
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned char resp[kPointSize];
    const unsigned count = command(OP_ECDH, mode, keyid, point, sizeof point, resp, to_slot ? kStatusSize : kPointSize);
    if (!count) continue;
    if (to_slot) {
      if (count == kStatusSize && resp[1] == 0) return 1;
      if (count == kStatusSize)
        KESH_LOG(LOG_WARNING, "command error: %u", resp[1]);
      else
        KESH_LOG(LOG_WARNING, "unexpected response size: %u", count);
      return 2;
    }
    if (count == kBlockSize && !protected_out) {
      std::memcpy(out, resp + 1, 32);
      secure_wipe(resp, sizeof resp);
      return 0;
    }
    if (count == kPointSize && protected_out) {
      unsigned char mask[32];
      // Of the second 32 bytes in the answer the first 16 go into the mask, so the mask changes
      // with them although io_key stays the same.
      sha256(mask, {{io_key, 32}, {resp + 33, 16}});
      for (unsigned i = 0; i < 32; ++i) out[i] = resp[1 + i] ^ mask[i];
      secure_wipe(mask, sizeof mask);
      secure_wipe(resp, sizeof resp);
      return 0;
    }
    // Among the error statuses on this path 0x11 alone earns another try; the others end the call
    // with 2.
    if (count == kStatusSize && resp[1] == 0x11) continue;
    if (count == kStatusSize)
      KESH_LOG(LOG_WARNING, "command error: %u", resp[1]);
    else
      KESH_LOG(LOG_WARNING, "unexpected response size: %u", count);
    return 2;
  }
  KESH_LOG(LOG_WARNING, "ecdh failed");
  return 2;
}

// A sleeping chip loses TempKey, so this belongs after the last command of a sequence. The chip is
// woken first because it would not hear the word otherwise.
void atcadev::sleep() {
  if (!m_bus) return;
  try {
    osa_i2c_guard guard(m_bus);
    wake_chip();
    const unsigned char word = WORD_SLEEP;
    m_bus->write(m_address, &word, 1);
  } catch (const std::exception& e) {
    KESH_LOG(LOG_WARNING, "I2C bus failure: %s", e.what());
  }
}

// The self test's result is ignored; the caller's next attempt shows whether the chip works again.
void atcadev::try_to_recover() {
  selftest(0x3F);
  osa_sleep_ms(3);
}

// Blocks are addressed in 4-byte words: slice 3 has address 24 and fills bytes 96 to 127. A block
// of zeros is read once more, and the second reading stands whatever it holds.
bool atcadev::read_config_slices(unsigned char* image) {
  for (unsigned slice = 0; slice < 4; ++slice) {
    unsigned char* at = image + slice * 32;
    if (!read(ZONE_CONFIG, READ_32, static_cast<uint16_t>(slice * 8), at)) return false;
    static const unsigned char zeros[32] = {};
    if (std::memcmp(at, zeros, 32) == 0) {
      KESH_LOG(LOG_DEBUG, "Config slice was all zeroes, reread");
      if (!read(ZONE_CONFIG, READ_32, static_cast<uint16_t>(slice * 8), at)) return false;
      KESH_LOG(LOG_DEBUG, "%s", to_hex(at, 32).c_str());
    }
  }
  return true;
}

void atcadev::open() {
  unsigned char image[128];
  // An unread image would read as locked zones, so a failed read stops the open.
  if (!read_config_slices(image)) KESH_FAIL("cannot read the configuration zone");
  std::memcpy(m_config, image, sizeof image);
  // The self test also tells the models apart: status 0 leads to the ATECC608 family and status 3
  // to the ATECC508A. Other results, silence included, get two more tries before the open fails.
  for (int left = kAttempts - 1;; --left) {
    const unsigned status = selftest(1);
    if (status == 0) {
      unsigned char rev[4] = {};
      const bool got = info(0, 0, rev);
      // Revision bytes ending in 60 03 or higher mean an ATECC608B, while 60 02 stays an
      // ATECC608A. A failed info() also ends as ATECC608A.
      m_kind = got && rev[2] == 0x60 && rev[3] >= 3 ? ATECC608B : ATECC608A;
      break;
    }
    if (status == 3) {
      m_kind = ATECC508A;
      break;
    }
    if (left == 0) KESH_FAIL("unexpected SelfTest error %u", status);
    KESH_LOG(LOG_WARNING, "unexpected SelfTest error %u, %u", status, static_cast<unsigned>(left));
  }
  m_open = true;
  KESH_LOG(LOG_INFO, "chip revision %s", kind_name());
}

// Writes out the settings gathered in m_config and then locks them, which cannot be repeated on
// the same chip. Changes by set_io_protection() must therefore be made beforehand.
void atcadev::configure(const unsigned char* slot_configs, const unsigned char* key_configs) {
  if (!m_open) KESH_FAIL("device not open");
  if (config_locked()) KESH_FAIL("config locked");
  m_config[18] = m_kind == ATECC508A ? 0x55 : 0x00;
  m_config[19] = 0;
  std::memcpy(m_config + 20, slot_configs, 32);
  std::memcpy(m_config + 96, key_configs, 32);
  KESH_LOG(LOG_INFO, "writing config...");
  bool written = true;
  for (unsigned word = 5; word < 32 && written; ++word) {
    if (word == 21) continue;  // UserExtra, Selector and the lock bytes change only by command
    written = write(ZONE_CONFIG, 0, static_cast<uint16_t>(word), m_config + word * 4, nullptr);
  }
  // The lock is for ever: it goes only over a configuration read back and found as written.
  unsigned char chip[128];
  // Bytes 84 to 87 are left out of the comparison, as word 21 was not written.
  if (!written || !read_config_slices(chip) || std::memcmp(chip + 20, m_config + 20, 64) != 0 ||
      std::memcmp(chip + 88, m_config + 88, 40) != 0)
    KESH_FAIL("config write failed");
  KESH_LOG(LOG_INFO, "locking config...");
  // The CRC is taken over the bytes read back, so the chip can check it against its own contents
  // before it locks.
  lock(0, atca_crc16(chip, sizeof chip));
  // Stops at byte 84 because lock() has just refreshed bytes 84 to 91; the image in chip was read
  // before the lock and would bring the unlocked state back.
  std::memcpy(m_config, chip, 84);
}

// Changes m_config and not the chip, so it belongs after open(), which would overwrite it, and
// before configure(), which writes it out. slot must stay below 16, kdf and ecdh below 4, or the
// fields run into each other: 15, 1 and 1 give 240 + 4 + 1 = 245.
void atcadev::set_io_protection(unsigned slot, unsigned kdf, unsigned ecdh) {
  if (m_kind == ATECC508A) return;
  m_config[90] |= 0x02;
  m_config[91] = static_cast<unsigned char>(slot * 16 + kdf * 4 + ecdh);
}

// Host and chip both contribute random bytes, and each hashes them for itself, so the two copies
// of TempKey agree although the value never crosses the bus.
bool atcadev::random_tempkey(unsigned char* tempkey) {
  unsigned char numin[20];
  unsigned char randout[32];
  random::sysrand().fill(numin, sizeof numin);
  const bool ok = nonce(NONCE_RANDOM, numin, sizeof numin, randout, sizeof randout);
  if (ok) nonce_tempkey(tempkey, randout, numin);
  return ok;
}

// Proves knowledge of the key without sending it: the chip compares this MAC with one it computes
// from slot keyid and TempKey. The fresh nonce makes a MAC from an earlier run useless.
bool atcadev::authorize(const unsigned char* key, uint16_t keyid) {
  KESH_LOG(LOG_DEBUG, "authorize keyid=%#x", static_cast<unsigned>(keyid));
  unsigned char tempkey[32];
  if (!random_tempkey(tempkey)) return false;
  // Last part of an 88-byte message, 32 + 32 + 24. The chip hashes its serial number bytes at
  // fixed positions, so the offsets 15, 20 and 21 must stay as they are.
  unsigned char tail[24] = {};
  tail[15] = kSn8;
  tail[20] = kSn0;
  tail[21] = kSn1;
  unsigned char mac[32];
  sha256(mac, {{key, 32}, {tempkey, 32}, {tail, sizeof tail}});
  secure_wipe(tempkey, sizeof tempkey);
  const bool ok = checkmac(1, keyid, nullptr, mac, nullptr);
  secure_wipe(mac, sizeof mac);
  return ok;
}

// The order nonce, GenDig, read is essential: GenDig turns TempKey into a digest that depends on
// the key, and the chip XORs the block it returns with it. The host computes the same digest and
// XORs again. out is written on success only.
bool atcadev::read_enc(unsigned char zone, uint16_t address, unsigned char* out, const unsigned char* key,
                       uint16_t keyid) {
  unsigned char tempkey[32];
  if (!random_tempkey(tempkey)) return false;
  bool ok = gendig(2, keyid, nullptr);
  // Middle part of the 96-byte GenDig message, between key and old TempKey: the command's opcode
  // and parameters, three serial number bytes and 25 zeros.
  unsigned char info[32] = {
      OP_GENDIG, 0x02, static_cast<unsigned char>(keyid), static_cast<unsigned char>(keyid >> 8), kSn8, kSn0, kSn1};
  unsigned char k[32];
  sha256(k, {{key, 32}, {info, sizeof info}, {tempkey, 32}});
  secure_wipe(tempkey, sizeof tempkey);
  unsigned char data[32];
  // After a failed gendig() the read is skipped, but control still runs on to the wipes below.
  ok = ok && read(zone, READ_32, address, data);
  if (ok)
    for (unsigned i = 0; i < 32; ++i) out[i] = data[i] ^ k[i];
  secure_wipe(k, sizeof k);
  secure_wipe(data, sizeof data);
  return ok;
}

std::string atca_dump_config(const unsigned char* config, bool explain) {
  std::string text = "\nCryptochip EEPROM Configuration Zone.\n";
  if (explain)
    text +=
        "Columns specified in ATECC CryptoAuthentication\nDevice Data Sheet: 2.2  EEPROM Configuration Zone:\n"
        "SlotConfig (bytes 20-51) and KeyConfig (bytes 96-127).\nKeyType: 4 -> EC, 7 -> other data\n"
        "ReqRandom: 1 -> random nonce required for commands:\n           "
        "GenKey,MAC,HMAC,CheckMac,Verify,DeriveKey,GenDig\n"
        "AuthKey: If ReqAuth 1 -> AuthKey tells the key to be\n         used for auth before the key with the slot can "
        "be used.\n\n";
  char line[160];
  text += "i slot   ReadKey EncryptRead IsSecret WriteKey WriteConfig";
  for (unsigned i = 0; i < 16; ++i) {
    // Bytes CF 20 print as ReadKey 15, EncryptRead 1, IsSecret 1, WriteKey 0 and WriteConfig 2.
    const unsigned a = config[20 + 2 * i], b = config[21 + 2 * i];
    std::snprintf(line, sizeof line, "\n%x %02x %02x  %-*u %-*u %-*u %-*u %-*u", i, a, b, 7, a & 0x0F, 11, (a >> 6) & 1,
                  8, (a >> 7) & 1, 8, b & 0x0F, 11, b >> 4);
    text += line;
  }
  text += "\n\ni key    Private PubInfo KeyType Lockable ReqAuth ReqRandom AuthKey";
  for (unsigned i = 0; i < 16; ++i) {
    // Bytes F3 0F give Private 1, PubInfo 1, KeyType (0xF3 >> 2) & 7 = 4, Lockable 1, ReqAuth 1,
    // ReqRandom 1 and AuthKey 15. ReqAuth is bit 7 and ReqRandom bit 6, so these two columns do
    // not follow the bit order.
    const unsigned a = config[96 + 2 * i], c = config[97 + 2 * i];
    const unsigned type = (a >> 2) & 7;
    std::snprintf(line, sizeof line, "\n%x %02x %02x  %-*u %-*u %u %s %-*u %-*u %-*u %-*u", i, a, c, 7, a & 1, 7,
                  (a >> 1) & 1, type, type == 4 ? "(EC) " : "     ", 8, (a >> 5) & 1, 7, (a >> 7) & 1, 9, (a >> 6) & 1,
                  7, c & 0x0F);
    text += line;
  }
  return text;
}

}  // namespace kesh
