// The command set.
#include "sim/models/atecc/atecc.h"

#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>

#include <algorithm>
#include <cstring>
#include "sim/models/atecc/atecc_internal.h"

namespace sim::atecc {

using namespace detail;

// Feeds Nonce, Random and the encrypted ECDH answer; GenKey and Sign draw from Crypto::rng
// directly. While the configuration is unlocked, queued test numbers are neither used nor removed.
std::array<uint8_t, 32> Chip::random32() {
  std::array<uint8_t, 32> out{};
  if (!configLocked()) {
    // Until the configuration is locked the generator hands out a fixed pattern.
    for (size_t i = 0; i < out.size(); i += 4) out[i] = out[i + 1] = 0xFF;
  } else if (!forced_.empty()) {
    // A queued entry shorter than 32 bytes leaves the rest zero.
    std::copy_n(forced_.front().begin(), std::min<size_t>(32, forced_.front().size()), out.begin());
    forced_.pop_front();
  } else {
    Crypto::rng(crypto_.get(), out.data(), out.size());
  }
  lastRandom_.assign(out.begin(), out.end());
  return out;
}

bool Chip::authorised(unsigned slot) {
  const uint16_t kc = keyConfig(slot);
  if (!(kc & 0x80)) return true;  // ReqAuth clear
  // Bits 8 to 11 name the slot whose CheckMac must have succeeded last: 0x0380 has ReqAuth set and
  // asks for slot 3.
  const int needed = (kc >> 8) & 0x0F;
  const bool ok = authKey_ == needed;
  // Spent even when it was for another slot.
  authKey_ = -1;
  return ok;
}

// The configuration is readable at any time, OTP and slots only once the data zone is locked. In
// the two small zones p2 is a word number, or holds the block in bits 3 and 4: p2 0x15 gives the
// word at byte 84, or as a 32-byte read block 2 at byte 64.
void Chip::cmdRead(uint8_t p1, uint16_t p2) {
  const unsigned zone = p1 & 0x03;
  const bool big = (p1 & 0x80) != 0;
  const unsigned len = big ? 32 : 4;
  if (p1 & 0x7C || zone == 3) return respondStatus(kParseError);
  if (zone == 0 || zone == 1) {
    const unsigned size = zone == 0 ? 128 : 64;
    const unsigned at = big ? ((p2 >> 3) & 3) * 32 : (p2 & 0x1F) * 4;
    // Matters for OTP: the address bits reach byte 96 and beyond, but the zone ends at 64.
    if (at + len > size) return respondStatus(kExecError);
    const uint8_t* src = zone == 0 ? config_.data() : otp_.data();
    if (zone == 1 && !dataLocked()) return respondStatus(kExecError);
    return respond({src + at, src + at + len});
  }
  const unsigned slot = (p2 >> 3) & 0x0F;
  // Bits 8 to 11 pick the 32-byte block, the low three bits the word: p2 0x0142 is slot 8, block
  // 1, word 2, so byte 40. The last four bytes of a 36-byte slot need a word access, as 32 + 32
  // exceeds 36.
  const unsigned at = ((p2 >> 8) & 0x0F) * 32 + (big ? 0 : (p2 & 7) * 4);
  if (!dataLocked() || at + len > slotSize(slot)) return respondStatus(kExecError);
  const uint16_t sc = slotConfig(slot);
  if (keyConfig(slot) & 0x01) return respondStatus(kExecError);  // private keys never leave
  const uint8_t* src = slotData(slot) + at;
  if (sc & 0x40) {
    // Encrypted read: TempKey must come from GenDig over the slot's ReadKey.
    const bool ok = big && tempKey_.valid && tempKey_.genDig && tempKey_.keyId == (sc & 0x0Fu);
    const Hash mask = tempKey_.value;
    // A refused attempt spends TempKey too, so the next encrypted read needs Nonce and GenDig
    // again.
    tempKey_.valid = false;
    if (!ok) return respondStatus(kExecError);
    std::vector<uint8_t> out(32);
    for (unsigned i = 0; i < 32; ++i) out[i] = src[i] ^ mask[i];
    return respond(out);
  }
  // Bit 7 marks a secret slot; without the encrypted-read bit its content cannot be read.
  if (sc & 0x80) return respondStatus(kExecError);
  respond({src, src + len});
}

// The configuration takes writes until it is locked, OTP and slots only afterwards, because the
// slot rules tested here come from the configuration. Each accepted change is saved before success
// is answered.
void Chip::cmdWrite(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  const unsigned zone = p1 & 0x03;
  const bool big = (p1 & 0x80) != 0;
  const unsigned len = big ? 32 : 4;
  const bool withMac = (p1 & 0x40) != 0;
  if (zone == 3 || p1 & 0x3C || data.size() != len + (withMac ? 32u : 0u)) return respondStatus(kParseError);
  if (zone == 0) {
    if (configLocked()) return respondStatus(kExecError);
    const unsigned at = big ? ((p2 >> 3) & 3) * 32 : (p2 & 0x1F) * 4;
    // A 32-byte write to block 0 starts at byte 0 and is refused whole, so bytes 16 to 31 take
    // word writes.
    if (at < 16) return respondStatus(kExecError);  // serial number and revision
    // Block 2 covers bytes 64 to 95: its write passes over 84 to 87 and stores the rest, including
    // the slot lock bits in 88 and 89.
    for (unsigned i = 0; i < len; ++i)
      if (at + i < 84 || at + i > 87) config_[at + i] = data[i];  // the lock bytes change only by Lock
    // The loop has skipped all four bytes of this word, so the refusal leaves the zone unchanged.
    if (!big && at == 84) return respondStatus(kExecError);
    save();
    return respondStatus(kSuccess);
  }
  if (!configLocked()) return respondStatus(kExecError);
  if (zone == 1) {
    const unsigned at = big ? ((p2 >> 3) & 1) * 32 : (p2 & 0x0F) * 4;
    if (dataLocked()) return respondStatus(kExecError);
    std::copy_n(data.begin(), len, otp_.begin() + at);
    save();
    return respondStatus(kSuccess);
  }
  const unsigned slot = (p2 >> 3) & 0x0F;
  const unsigned at = ((p2 >> 8) & 0x0F) * 32 + (big ? 0 : (p2 & 7) * 4);
  if (at + len > slotSize(slot)) return respondStatus(kExecError);
  if (dataLocked()) {
    // Only slots that are always writable take clear writes; encrypted writes are not built.
    if (slotLocked(slot) || (keyConfig(slot) & 0x01) || (slotConfig(slot) >> 12) != 0 || withMac)
      return respondStatus(kExecError);
  }
  std::copy_n(data.begin(), len, slotData(slot) + at);
  // A key slot gets here only before the data lock. It then counts as empty until GenKey fills it,
  // since Sign, ECDH and publicKey() test valid_.
  if (keyConfig(slot) & 0x01) valid_[slot] = false;
  save();
  respondStatus(kSuccess);
}

// The order is configuration, data zone, then single slots. Unless bit 7 of p1 is set, p2 must
// hold the CRC of the zone's present contents; the slot lock has no such check.
void Chip::cmdLock(uint8_t p1, uint16_t p2) {
  const bool checkCrc = !(p1 & 0x80);
  switch (p1 & 0x03) {
    case 0:
      if (configLocked() || (checkCrc && crc16(config_.data(), config_.size()) != p2)) return respondStatus(kExecError);
      config_[87] = 0x00;
      break;
    case 1: {
      if (!configLocked() || dataLocked()) return respondStatus(kExecError);
      // The CRC runs over the slots in order and then OTP; the host must use the same order.
      std::vector<uint8_t> all(data_);
      append(all, otp_.data(), otp_.size());
      if (checkCrc && crc16(all.data(), all.size()) != p2) return respondStatus(kExecError);
      config_[86] = 0x00;
      break;
    }
    case 2: {
      // p1 0x26 is mode 2 with slot 9 and clears bit 1 of config_[89]; a cleared bit means locked.
      const unsigned slot = (p1 >> 2) & 0x0F;
      if (!dataLocked() || !(keyConfig(slot) & 0x20) || slotLocked(slot)) return respondStatus(kExecError);
      config_[88 + slot / 8] &= static_cast<uint8_t>(~(1u << (slot % 8)));
      break;
    }
    default:
      return respondStatus(kParseError);
  }
  save();
  respondStatus(kSuccess);
}

// Mode 3 loads TempKey with the host's bytes. Modes 0 and 1 set it to the SHA-256 of 55 bytes: 32
// random, 20 from the host, opcode, mode and the low byte of p2. The answer carries the random
// bytes, not the hash, so the host can compute the same TempKey.
void Chip::cmdNonce(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  const unsigned mode = p1 & 0x03;
  if (p1 & 0x3C || mode == 2) return respondStatus(kParseError);
  if (mode == 3) {
    if (data.size() != 32) return respondStatus(kParseError);
    // Clears genDig as well, so an earlier GenDig does not open an encrypted read with this value.
    tempKey_ = TempKey{};
    std::copy(data.begin(), data.end(), tempKey_.value.begin());
    tempKey_.valid = tempKey_.fromInput = true;
    return respondStatus(kSuccess);
  }
  if (data.size() != 20) return respondStatus(kParseError);
  const auto rand = random32();
  std::vector<uint8_t> msg(rand.begin(), rand.end());
  msg.insert(msg.end(), data.begin(), data.end());
  msg.push_back(kNonce);
  msg.push_back(static_cast<uint8_t>(mode));
  msg.push_back(static_cast<uint8_t>(p2));
  tempKey_ = TempKey{};
  tempKey_.value = sha256(msg);
  tempKey_.valid = true;
  respond({rand.begin(), rand.end()});
}

// Hashes 96 bytes into the new TempKey: 32 from the slot, 7 of command and serial number, 25 zeros
// and the old TempKey. A host that knows the slot's content can compute the result, which cmdRead
// uses as its mask. The optional four data bytes do not enter the hash.
void Chip::cmdGenDig(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  if (p1 != 2 || !(data.empty() || data.size() == 4))
    return p1 > 3 ? respondStatus(kParseError) : respondStatus(kExecError);
  const unsigned slot = p2 & 0x0F;
  // Bit 6 of the key configuration demands a random TempKey, so one loaded by Nonce mode 3 is
  // refused. Refusal here also drops TempKey.
  if (p2 > 15 || !tempKey_.valid || !dataLocked() || (keyConfig(slot) & 0x01) ||
      ((keyConfig(slot) & 0x40) && tempKey_.fromInput)) {
    tempKey_.valid = false;
    return respondStatus(kExecError);
  }
  std::vector<uint8_t> msg(slotData(slot), slotData(slot) + 32);
  const uint8_t head[] = {kGenDig,    p1,        static_cast<uint8_t>(p2), static_cast<uint8_t>(p2 >> 8), config_[12],
                          config_[0], config_[1]};
  append(msg, head, sizeof head);
  msg.resize(msg.size() + 25, 0);
  append(msg, tempKey_.value.data(), 32);
  tempKey_.value = sha256(msg);
  tempKey_.genDig = true;
  // cmdRead compares this with the low four bits of the slot configuration: 0x45 there asks for a
  // GenDig over slot 5.
  tempKey_.keyId = slot;
  respondStatus(kSuccess);
}

// The 77 data bytes are a 32-byte challenge, the 32-byte expected digest and 13 bytes that fill
// fields of the 88-byte message hashed here.
void Chip::cmdCheckMac(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  if (data.size() != 77 || p1 & ~0x07 || p2 > 15) return respondStatus(kParseError);
  // Bit 1 of p1 puts TempKey in place of the slot, bit 0 in place of the challenge; bit 2 states
  // which source TempKey must have had.
  const bool useTempKey = (p1 & 0x03) != 0;
  const unsigned slot = p2;
  if (useTempKey && (!tempKey_.valid || tempKey_.fromInput != ((p1 & 0x04) != 0))) {
    tempKey_.valid = false;
    return respondStatus(kExecError);
  }
  if (keyConfig(slot) & 0x01) return respondStatus(kExecError);
  std::vector<uint8_t> msg;
  if (p1 & 0x02)
    append(msg, tempKey_.value.data(), 32);
  else
    append(msg, slotData(slot), 32);
  if (p1 & 0x01)
    append(msg, tempKey_.value.data(), 32);
  else
    append(msg, data.data(), 32);
  const uint8_t* other = data.data() + 64;
  append(msg, other, 4);
  msg.resize(msg.size() + 8, 0);
  append(msg, other + 4, 3);
  msg.push_back(config_[12]);
  append(msg, other + 7, 4);
  msg.push_back(config_[0]);
  msg.push_back(config_[1]);
  append(msg, other + 11, 2);
  const Hash mac = sha256(msg);
  tempKey_.valid = false;
  const bool match = std::equal(mac.begin(), mac.end(), data.begin() + 32);
  // A match lets authorised() succeed once for a key that names this slot; a mismatch cancels an
  // earlier authorisation.
  authKey_ = match ? static_cast<int>(slot) : -1;
  respondStatus(match ? kSuccess : kMiscompare);
}

void Chip::cmdInfo(uint8_t p1, uint16_t p2) {
  switch (p1) {
    case 0:
      return respond({config_[4], config_[5], config_[6], config_[7]});
    case 1: {
      if (p2 > 15) return respondStatus(kParseError);
      // Key type 4, in bits 2 to 4, is P-256, the type cmdGenKey requires.
      const bool ecc = (keyConfig(p2) & 0x01) && ((keyConfig(p2) >> 2) & 7) == 4;
      return respond({static_cast<uint8_t>(ecc && valid_[p2] ? 1 : 0), 0, 0, 0});
    }
    case 2: {
      const uint8_t flags = static_cast<uint8_t>((tempKey_.valid ? 0x80 : 0) | (tempKey_.genDig ? 0x40 : 0) |
                                                 (tempKey_.fromInput ? 0x20 : 0) | (tempKey_.keyId & 0x0F));
      // Bit 7 tells authorisation by slot 0 (0x80) from none (0x00); slot 5 gives 0x85.
      return respond({flags, static_cast<uint8_t>(authKey_ >= 0 ? 0x80 | authKey_ : 0), 0, 0});
    }
    default:
      return respondStatus(kParseError);
  }
}

// Runs no test: a mode within the low six bits is answered with success.
void Chip::cmdSelfTest(uint8_t p1) {
  if (p1 & ~0x3F) return respondStatus(kParseError);
  respondStatus(kSuccess);
}

// Mode 4 makes a new private key first, mode 0 uses the stored one; both need the slot's
// authorisation and answer with the public key.
void Chip::cmdGenKey(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  if ((p1 != 0 && p1 != 4) || !(data.empty() || data.size() == 3)) return respondStatus(kParseError);
  if (p2 > 15) return respondStatus(kParseError);
  const unsigned slot = p2;
  const uint16_t kc = keyConfig(slot);
  if (!(kc & 0x01) || ((kc >> 2) & 7) != 4) return respondStatus(kExecError);
  if (!authorised(slot)) return respondStatus(kExecError);
  if (p1 == 4) {
    // After the data lock a new key also needs bit 13 of the slot configuration.
    if (slotLocked(slot) || (dataLocked() && !(slotConfig(slot) & 0x2000))) return respondStatus(kExecError);
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    uint8_t* key = slotData(slot);
    const bool ok = mbedtls_ecp_gen_keypair(&crypto_->group, &d, &q, Crypto::rng, crypto_.get()) == 0 &&
                    mbedtls_mpi_write_binary(&d, key + 4, 32) == 0;
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&d);
    if (!ok) return respondStatus(kEccFault);
    // A key slot holds four zero bytes, then the big-endian scalar, which together fill a 36-byte
    // slot. Sign, ECDH and publicKey() read from offset 4.
    std::fill_n(key, 4, 0);
    // Has to precede publicKey(), which returns nothing for a slot not marked valid.
    valid_[slot] = true;
    save();
  }
  const std::vector<uint8_t> pub = publicKey(slot);
  if (pub.empty()) return respondStatus(kExecError);
  respond(pub);
}

void Chip::cmdSign(uint8_t p1, uint16_t p2) {
  if (p1 != 0x80 || p2 > 15) return respondStatus(p1 == 0 ? kExecError : kParseError);
  const unsigned slot = p2;
  const bool usable = tempKey_.valid && (keyConfig(slot) & 0x01) && valid_[slot] && (slotConfig(slot) & 0x01);
  const Hash digest = tempKey_.value;
  tempKey_.valid = false;
  // The test of usable comes first, so a signature that cannot be made leaves the authorisation
  // unspent, though TempKey is gone.
  if (!usable || !authorised(slot)) return respondStatus(kExecError);
  mbedtls_mpi d, r, s;
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  std::vector<uint8_t> out(64);
  const bool ok =
      mbedtls_mpi_read_binary(&d, slotData(slot) + 4, 32) == 0 &&
      mbedtls_ecdsa_sign(&crypto_->group, &r, &s, &d, digest.data(), digest.size(), Crypto::rng, crypto_.get()) == 0 &&
      mbedtls_mpi_write_binary(&r, out.data(), 32) == 0 && mbedtls_mpi_write_binary(&s, out.data() + 32, 32) == 0;
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&d);
  if (!ok) return respondStatus(kEccFault);
  respond(out);
}

void Chip::cmdEcdh(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data) {
  // Mode bit 1 encrypts the output; bits 2 and 3 both set return it in the response.
  if (data.size() != 64 || p2 > 15) return respondStatus(kParseError);
  if (p1 != 0 && (!is608() || (p1 != 0x0C && p1 != 0x0E))) return respondStatus(kParseError);
  const unsigned slot = p2;
  const uint16_t sc = slotConfig(slot);
  if (!(keyConfig(slot) & 0x01) || !valid_[slot] || !(sc & 0x04) || !authorised(slot)) return respondStatus(kExecError);
  // In mode 0 bit 3 of the slot configuration decides between the next slot and a clear response.
  const bool toSlot = p1 == 0 && (sc & 0x08);
  const bool encrypt = p1 == 0x0E;
  const unsigned ecdhProtection = is608() ? (config_[91] & 0x03) : 0;
  // Non-zero protection bits forbid a clear secret in the response. The authorisation is already
  // spent by now.
  if (!toSlot && !encrypt && ecdhProtection != 0) return respondStatus(kExecError);
  if (encrypt && !(config_[90] & 0x02)) return respondStatus(kExecError);

  mbedtls_mpi d, z;
  mbedtls_ecp_point q;
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&z);
  mbedtls_ecp_point_init(&q);
  std::vector<uint8_t> secret(32);
  // Z = 1 marks the point as affine, as mbedTLS expects. The curve check comes before the private
  // key is loaded, so a point off the curve is never multiplied by it.
  bool ok = mbedtls_mpi_read_binary(&q.X, data.data(), 32) == 0 &&
            mbedtls_mpi_read_binary(&q.Y, data.data() + 32, 32) == 0 && mbedtls_mpi_lset(&q.Z, 1) == 0 &&
            mbedtls_ecp_check_pubkey(&crypto_->group, &q) == 0;
  const bool pointOk = ok;
  ok = ok && mbedtls_mpi_read_binary(&d, slotData(slot) + 4, 32) == 0 &&
       mbedtls_ecdh_compute_shared(&crypto_->group, &z, &q, &d, Crypto::rng, crypto_.get()) == 0 &&
       mbedtls_mpi_write_binary(&z, secret.data(), 32) == 0;
  mbedtls_ecp_point_free(&q);
  mbedtls_mpi_free(&z);
  mbedtls_mpi_free(&d);
  if (!ok) return respondStatus(pointOk ? kEccFault : kExecError);

  if (toSlot) {
    std::copy(secret.begin(), secret.end(), slotData(slot + 1));
    save();
    return respondStatus(kSuccess);
  }
  if (!encrypt) return respond(secret);
  const auto nonce = random32();
  // The high four bits name the slot with the shared secret: 0x60 means slot 6. Its first 32 bytes
  // and 16 nonce bytes hash to the mask; the nonce follows the masked secret so that the host can
  // rebuild it.
  const unsigned ioSlot = config_[91] >> 4;
  std::vector<uint8_t> msg(slotData(ioSlot), slotData(ioSlot) + 32);
  append(msg, nonce.data(), 16);
  const Hash mask = sha256(msg);
  std::vector<uint8_t> out(64);
  for (unsigned i = 0; i < 32; ++i) out[i] = secret[i] ^ mask[i];
  std::copy(nonce.begin(), nonce.end(), out.begin() + 32);
  respond(out);
}

void Chip::cmdRandom(uint8_t p1) {
  if (p1 > 1) return respondStatus(kParseError);
  const auto r = random32();
  respond({r.begin(), r.end()});
}

}  // namespace sim::atecc
