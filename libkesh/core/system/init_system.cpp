// The library's start-up: the security mode from the SoC's state, the on-chip heap, the premaster
// key from the SoC's ID code and the programmable logic's seed, the generator's seed of this boot,
// the crypto chip, the master key through the chip, the system id, the system keystore and the
// device security context.
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/fileapi.h"
#include "core/key_area.h"
#include "core/settings.h"
#include "kesh/atcadev.h"
#include "kesh/crypto.h"
#include "kesh/error.h"
#include "kesh/keystorage.h"
#include "kesh/ocm.h"
#include "kesh/osa.h"
#include "kesh/osa_process.h"
#include "kesh/random.h"
#include "kesh/seed_file.h"
#include "kesh/storage.h"
#include "kesh/system.h"
#include "kesh/util.h"
#include "xil_io.h"

namespace kesh {
namespace {

constexpr uint32_t kDevcfgCtrl = 0xF8007000;
constexpr uint32_t kDevcfgStatus = 0xF8007014;
constexpr uint32_t kIdCode = 0xF8000530;
constexpr uint32_t kSeedStatus = 0x43C00000;
constexpr uint32_t kSeedData = 0x43C00004;
constexpr const char* kSimuMarker = "/flash0/keystore/secmodesimu";
constexpr const char* kVersion = "2.7.5 (RELEASE)";

// Used once, then wiped.
unsigned char g_premaster_salt[32] = {};
bool g_salt_loaded = false;

// Null until the start-up opens the chip, and null again if that fails; system_chip() lends the
// pointer without giving up ownership.
std::unique_ptr<keystorage> g_chip;
std::atomic<bool> g_short_point{false};

const char* type_name(unsigned t) {
  static const char* const names[] = {"firmware", "quarn", "labeling"};
  return t < 3 ? names[t] : "<unknown>";
}

// The programmable logic's seed, once it is ready; false when it does not become ready in time.
bool read_seed(unsigned char seed[8]) {
  const uint64_t start = osa_clock_ms();
  // Bit 0 of the status says that the seed is ready. It is polled about once per millisecond, and
  // the time spent is compared as a difference, so the clock's starting value does not matter.
  while ((Xil_In32(kSeedStatus) & 1) == 0) {
    if (osa_clock_ms() - start >= settings::kSeedWaitMs) return false;
    osa_sleep_ms(1);
  }
  for (unsigned word = 0; word < 2; ++word) {
    const uint32_t v = Xil_In32(kSeedData);
    // Most significant byte first: a first word of 0x11223344 gives seed[0] = 0x11 and seed[3] =
    // 0x44.
    for (unsigned i = 0; i < 4; ++i) seed[4 * word + i] = uint8_t(v >> (24 - 8 * i));
  }
  return true;
}

}  // namespace

// Builds a 12-byte password, the ID code in bytes 0 to 3 and the logic's seed in bytes 4 to 11,
// and stretches it with PBKDF2 into the premaster key, which is stored along with its hash.
// Returns false, with nothing stored, when the seed does not arrive in time.
bool compute_premaster_key() {
  KESH_LOG(LOG_INFO, "init_system - calculate premaster key (%u)", unsigned(osa_clock_ms()));
  KESH_LOG(LOG_INFO, "Computing premaster key @%08x", unsigned(kKeyArea));
  unsigned char salt[64] = {};
  if (!g_salt_loaded) {
    std::memcpy(g_premaster_salt, settings::kPremasterSalt, sizeof g_premaster_salt);
    g_salt_loaded = true;
  }
  std::memcpy(salt, g_premaster_salt, sizeof g_premaster_salt);
  secure_wipe(g_premaster_salt, sizeof g_premaster_salt);
  unsigned char password[12];
  const uint32_t id = Xil_In32(kIdCode);
  // Least significant byte first, the reverse of the seed's words: 0x11223344 gives password[0] =
  // 0x44. Changing either order changes the premaster key and everything derived from it.
  for (unsigned i = 0; i < 4; ++i) password[i] = uint8_t(id >> (8 * i));
  if (!read_seed(password + 4)) {
    KESH_LOG(LOG_WARNING, "programmable logic seed not ready, no premaster key");
    secure_wipe(salt, sizeof salt);
    return false;
  }
  KESH_LOG(LOG_DEBUG, "seed crc16 %x", unsigned(atca_crc16(password + 4, 8)));
  std::vector<unsigned char> key = crypto::pbkdf2(password, sizeof password, salt, 32, settings::kPremasterIterations);
  store_key(kPremasterKey, kPremasterKeyHash, key.data());
  KESH_LOG(LOG_DEBUG, "computed pre-master key, crc16 %x", unsigned(atca_crc16(key.data(), 32)));
  secure_wipe(key.data(), 32);
  secure_wipe(password, sizeof password);
  secure_wipe(salt, sizeof salt);
  return true;
}

namespace {

// Derives the chip's authorisation key from the label and the premaster key and hands it to the
// chip object. Without a valid premaster key it returns false before touching the chip.
bool authorize(keystorage& chip) {
  KESH_LOG(LOG_DEBUG, "Authorizing cryptochip");
  if (!has_premaster_key()) {
    KESH_LOG(LOG_INFO, "Premaster key hash failure, exit");
    return false;
  }
  std::vector<unsigned char> key = crypto::pbkdf2(reinterpret_cast<const unsigned char*>(settings::kAuthLabel),
                                          sizeof settings::kAuthLabel, key_area_at(kPremasterKey), 32,
                                          settings::kAuthIterations);
  KESH_LOG(LOG_INFO, "Set authkey");
  chip.set_authkey(key.data());
  KESH_LOG(LOG_DEBUG, "authkey crc16 %x", unsigned(atca_crc16(key.data(), 32)));
  secure_wipe(key.data(), 32);
  return true;
}

// Takes the chip through configuration, authorisation and personalisation, then derives the master
// key. The lock states are asked for at each stage, so a chip that is already configured skips
// that stage.
void personalize(keystorage& chip) {
  if (!chip.device().config_locked()) {
    KESH_LOG(LOG_INFO, "configuring HW keystore");
    chip.configure();
  }
  authorize(chip);
  // With both zones locked the key in slot 0 is left alone: derive_master_key() uses that key, so
  // a new one would yield another master key.
  if (!chip.device().config_locked() || !chip.device().data_locked()) {
    KESH_LOG(LOG_INFO, "personalizing HW keystore");
    chip.personalize();
    chip.generate_pkey(0);
  }
  derive_master_key(&chip);
}

// Renews the boot's seed in flash and feeds the generator with it, before anything of the start-up
// draws on the generator: the chip's personalisation does. The seed's inputs are the ID code, the
// timer's count at the start-up's entry and now, and the chip's random when it has one. The fixed
// inputs count for nothing: the seed pool is in the generator already, and the programmable
// logic's seed goes in only through the premaster key, so that neither the flash nor the wire
// shows anything cheaper to test a guess of it against than the key's PBKDF2.
void seed_generator(keystorage* chip, uint64_t entered) {
  // mix() and not feed(): the premaster key is the same at each boot, so it must not open fill()
  // by itself.
  if (has_premaster_key()) random::sysrand().mix(key_area_at(kPremasterKey), 32);
  std::vector<unsigned char> inputs;
  auto put = [&inputs](uint64_t v, unsigned bytes) {
    // Least significant byte first: put(0x1234, 4) appends 34 12 00 00. The three values make 20
    // bytes, and the chip's random brings them to 52.
    for (unsigned i = 0; i < bytes; ++i) inputs.push_back(uint8_t(v >> (8 * i)));
  };
  put(Xil_In32(kIdCode), 4);
  put(entered, 8);
  put(osa_clock_ticks(), 8);
  unsigned char chip_random[32];
  // A chip error here costs only its 32 bytes; the seed is still renewed from the other inputs.
  try {
    if (chip && chip->random_usable() && chip->device().random(0, chip_random))
      inputs.insert(inputs.end(), chip_random, chip_random + sizeof chip_random);
  } catch (const std::exception& e) {
    KESH_LOG(LOG_WARNING, "no chip random for the seed: %s", e.what());
  }
  secure_wipe(chip_random, sizeof chip_random);
  unsigned char seed[kSeedSize];
  // The seed array is filled only when the new file has been written, so on failure there is
  // nothing to feed.
  if (renew_seed_file(kSeedFilePath, inputs.data(), inputs.size(), seed)) {
    random::sysrand().feed(seed, sizeof seed);
    secure_wipe(seed, sizeof seed);
  }
  secure_wipe(inputs.data(), unsigned(inputs.size()));
}

// The mode the marker file simulates; false when there is none (an invalid marker is deleted).
bool simulate_mode() {
  // Without this debug switch the marker is neither read nor erased.
  if (!debug("secmodesimu")) return false;
  std::vector<unsigned char> content;
  try {
    content = readfile(kSimuMarker);
  } catch (const error&) {
    return false;
  }
  // The whole content must match: "enforced" followed by a newline counts as invalid, and the file
  // is removed.
  const std::string text(content.begin(), content.end());
  if (text == "enforced") {
    KESH_LOG(LOG_WARNING, "Simulate enforcing security mode");
    set_security_mode(SECMODE_ENFORCED);
    return true;
  }
  if (text == "hardware") {
    KESH_LOG(LOG_WARNING, "Simulate hardware security mode");
    set_security_mode(SECMODE_HARDWARE);
    return true;
  }
  KESH_LOG(LOG_WARNING, "Invalid security mode simulation tag erased");
  lib::fs::remove(kSimuMarker);
  return false;
}

}  // namespace

keystorage* system_chip() { return g_chip.get(); }

// Binds the master key to both the premaster key and the chip. The premaster key serves as a
// private scalar d, Q = d * G is its public point, and the chip runs ECDH between its slot 0 key
// and Q; the master key is SHA-256 over the premaster key and that shared secret. A standard
// exception on the way ends in false with the master key and its hash wiped. The system id is set
// on success and on failure alike.
bool derive_master_key(keystorage* ks) {
  bool result = false;
  if (!ks || !has_premaster_key() || !ks->device().config_locked()) {
    std::memset(key_area_at(kMasterKey), settings::kMasterFiller, 32);
  } else {
    unsigned char d_bytes[32], s_bytes[32];
    try {
      keystorage::hwpkey* key = ks->get_pkey(0);
      mbedtls_ecp_group* group = &key->ec_keypair()->grp;
      std::memcpy(d_bytes, key_area_at(kPremasterKey), 32);
      mbedtls_mpi d;
      mbedtls_ecp_point q;
      mbedtls_mpi_init(&d);
      mbedtls_ecp_point_init(&q);
      // The KESH_MBEDTLS checks below can throw, so a destructor frees the number and the point on
      // each way out.
      struct cleanup {
        mbedtls_mpi* d;
        mbedtls_ecp_point* q;
        ~cleanup() {
          mbedtls_mpi_free(d);
          mbedtls_ecp_point_free(q);
        }
      } c{&d, &q};
      // A private scalar must lie between 1 and the group order minus 1. A value outside is
      // replaced by its own SHA-256 and tried again, which is repeatable: the same premaster key
      // ends at the same d on each boot.
      for (;;) {
        KESH_MBEDTLS(mbedtls_mpi_read_binary(&d, d_bytes, 32));
        if (mbedtls_ecp_check_privkey(group, &d) == 0) break;
        KESH_LOG(LOG_DEBUG, "Could not get a valid point, continue");
        mbedtls_sha256_ret(d_bytes, 32, d_bytes, 0);
      }
      // The generator only blinds the multiplication and does not change Q. It must have been fed
      // by now, though: otherwise rng() returns an error, this call fails and no master key is
      // derived.
      KESH_MBEDTLS(mbedtls_ecp_mul(group, &q, &d, &group->G, random::rng, &random::sysrand()));
      // mbedtls_mpi_size() does not count leading zero bytes, so a coordinate whose top byte is
      // zero reports 31 or less. This is only recorded; the derivation goes on.
      if (mbedtls_mpi_size(&q.X) < 32 || mbedtls_mpi_size(&q.Y) < 32) {
        KESH_LOG(LOG_DEBUG, "Q has at least one short component");
        g_short_point = true;
      }
      secure_wipe(d_bytes, sizeof d_bytes);
      std::vector<unsigned char> shared = key->ecdh(q);
      KESH_LOG(LOG_INFO, "Using cryptochip hard keys");
      // The premaster key comes first and the shared secret after it; the order is part of the
      // derivation.
      std::vector<unsigned char> input(key_area_at(kPremasterKey), key_area_at(kPremasterKey) + 32);
      input.insert(input.end(), shared.begin(), shared.end());
      unsigned char master[32];
      mbedtls_sha256_ret(input.data(), input.size(), master, 0);
      secure_wipe(shared.data(), unsigned(shared.size()));
      secure_wipe(input.data(), unsigned(input.size()));
      KESH_LOG(LOG_INFO, "Master secret generated");
      store_key(kMasterKey, kMasterKeyHash, master);
      secure_wipe(master, sizeof master);
      result = true;
    } catch (const std::exception& e) {
      KESH_LOG(LOG_DEBUG, "Could not use cryptochip, default to softkeys (%s)", e.what());
      secure_wipe(d_bytes, sizeof d_bytes);
      secure_wipe(key_area_at(kMasterKey), 32);
      secure_wipe(key_area_at(kMasterKeyHash), 32);
      KESH_LOG(LOG_INFO, "Failed to generate master secret");
      result = false;
    }
    secure_wipe(s_bytes, sizeof s_bytes);
  }
  // The system id is the first 8 bytes of the premaster key's hash as 16 lowercase hex digits, so
  // bytes 0a 1b give "0a1b". Eight zero bytes give "zero" instead. set_system_id() also builds the
  // device certificate's name from it.
  const unsigned char* h = key_area_at(kPremasterKeyHash);
  std::string id;
  bool zero = true;
  for (unsigned i = 0; i < 8; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02hx", static_cast<unsigned short>(h[i]));
    id += two;
    zero = zero && h[i] == 0;
  }
  if (zero) id = "zero";
  set_system_id(id.c_str());
  KESH_LOG(LOG_DEBUG, "System id: %s", id.c_str());
  return result;
}

// Runs the start-up once and reports in hw whether the master key came from the chip. The order
// matters: the premaster key must exist before the chip is opened, the generator is seeded before
// personalisation draws on it, and the security mode and system id must be settled before the
// keystore and the device context are set up. Throws when the library is already initialised, when
// there is no I2C bus, or when JTAG is disabled and the chip requirement is not met.
void init_system(system_type_t type, bool& hw) {
  debug("debug");
  if (syskeystore_ready()) {
    KESH_LOG(LOG_WARNING, "KESH is already initialized");
    KESH_FAIL("init_system: the security library is initialised once per program");
  }
  const uint64_t entered = osa_clock_ticks();
  KESH_LOG(LOG_INFO, "init_system - enter (%u)", unsigned(osa_clock_ms()));
  KESH_LOG(LOG_INFO, "%s init, %s built %s %s", type_name(type), kVersion, __DATE__, __TIME__);

  const uint32_t ctrl = Xil_In32(kDevcfgCtrl);
  KESH_LOG(LOG_INFO, "XDCFG ctrl is 0x%08x", unsigned(ctrl));
  bool may_personalize = false;
  // Bit 7 only permits personalisation; it takes place only for the labeling system with an
  // unconfigured chip.
  if (ctrl & 0x80) {
    KESH_LOG(LOG_INFO, "AES and user efuses burnt, allow cryptochip personalization");
    may_personalize = true;
  }
  const uint32_t status = Xil_In32(kDevcfgStatus);
  const bool jtag_disabled = (status & 0x2) != 0;
  if (jtag_disabled) {
    KESH_LOG(LOG_INFO, "JTAG disabled, set security enforcing mode");
    set_security_mode(SECMODE_ENFORCED);
  }
  KESH_LOG(LOG_INFO, "dcfg status 0x%08x jtag %s", unsigned(status), jtag_disabled ? "disabled" : "enabled");

  // In enforced mode simulate_mode() is not even called, so a marker file cannot lower a mode set
  // by the JTAG state.
  const bool simulated = security_mode() != SECMODE_ENFORCED && simulate_mode();
  const bool mode_fixed = security_mode() == SECMODE_ENFORCED || simulated;

  ocm_init();

  KESH_LOG(LOG_INFO, "init_system - init I2C bus (%u)", unsigned(osa_clock_ms()));
  osa_i2cbus* bus = osa_i2c_get_bus();
  if (!bus) KESH_FAIL("failed to open i2c bus");

  // The other system types compute no premaster key and depend on the one found in the key area.
  if (type == SYSTEM_QUARN) compute_premaster_key();

  bool usable = false;
  bool unpersonalized_tolerated = false;
  bool seeded = false;
  if (has_premaster_key()) {
    KESH_LOG(LOG_INFO, "init_system - open cryptochip (%u)", unsigned(osa_clock_ms()));
    try {
      g_chip = std::make_unique<keystorage>(bus);
      g_chip->open();
      seed_generator(g_chip.get(), entered);
      // Set only after seeding has returned: if opening the chip throws, the flag stays false and
      // the generator is seeded further down without a chip.
      seeded = true;
      if (g_chip->device().config_locked()) {
        KESH_LOG(LOG_INFO, "HW keystore is open");
        usable = true;
      } else {
        KESH_LOG(LOG_INFO, "Cryptochip is unpersonalized");
        KESH_LOG(LOG_INFO, "%s", g_chip->device_info(keystorage::INFO_SUMMARY).c_str());
        // Outside labeling, an unconfigured chip is no error: the start-up goes on without
        // hardware keys, even with JTAG disabled.
        if (type != SYSTEM_LABELING) {
          unpersonalized_tolerated = true;
        } else if (has_premaster_key() && may_personalize) {
          KESH_LOG(LOG_DEBUG, "Personalizing cryptochip");
          personalize(*g_chip);
          // personalize() returns nothing, so the presence of a master key tells whether it
          // worked.
          usable = has_master_key();
        } else {
          KESH_LOG(LOG_WARNING, "Cannot personalize cryptochip yet");
        }
      }
    } catch (const std::exception& e) {
      // A chip that does not answer on the bus is no chip.
      KESH_LOG(LOG_INFO, "failed to open cryptochip");
      KESH_LOG(LOG_DEBUG, "%s", e.what());
      // From here on the null pointer stands for "no chip", which seed_generator() and
      // derive_master_key() both accept.
      g_chip.reset();
      usable = false;
    }
    if (jtag_disabled && !usable && !unpersonalized_tolerated) KESH_FAIL("cannot continue without cryptochip");
  } else if (jtag_disabled) {
    KESH_FAIL("cannot continue without cryptochip");
  }
  // Reached with no premaster key, or after the chip failed before seeding was done.
  if (!seeded) seed_generator(g_chip.get(), entered);

  KESH_LOG(LOG_INFO, "init_system - register random (%u)", unsigned(osa_clock_ms()));
  if (g_chip) g_chip->register_random();

  hw = false;
  if (usable) {
    KESH_LOG(LOG_INFO, "Authorize ks @%08x", unsigned(kKeyArea));
    KESH_LOG(LOG_INFO, "init_system - authorize cryptochip (%u)", unsigned(osa_clock_ms()));
    authorize(*g_chip);
    if (derive_master_key(g_chip.get())) {
      KESH_LOG(LOG_INFO, "Using HW-backed keystore");
      hw = true;
      g_chip->sleep();
    } else {
      KESH_LOG(LOG_INFO, "Using soft keystore");
    }
  } else {
    KESH_LOG(LOG_INFO, "Not using keystore");
    // Called without a usable chip too, because it also sets the system id that init_device_sc()
    // needs.
    if (derive_master_key(g_chip.get())) KESH_LOG(LOG_DEBUG, "Generated system id '%s'", system_id().c_str());
  }

  // Has to precede init_syskeystore(): the mode picks the keystore file, swkeys.kdb for software
  // mode and hwkeys.kdb otherwise. A mode enforced by JTAG or simulated by the marker is kept.
  if (!mode_fixed) set_security_mode(hw ? SECMODE_HARDWARE : SECMODE_SOFTWARE);
  init_syskeystore(type == SYSTEM_QUARN);
  KESH_LOG(LOG_INFO, "init_system - create security context (%u)", unsigned(osa_clock_ms()));
  // Looks up the certificate named after the system id in the keystore just opened; without one,
  // the device context is left unloaded.
  init_device_sc(syskeystore());
  KESH_LOG(LOG_INFO, "init_system - done (%u)", unsigned(osa_clock_ms()));
}

}  // namespace kesh
