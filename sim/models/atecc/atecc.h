// ATECC508A, ATECC608A and ATECC608B CryptoAuthentication devices on I2C bus 0 (7-bit address
// 0x60), as their data sheets describe them: wake by SDA held low, sleep and idle, command packets
// with CRC-16, no acknowledge while a command executes, the configuration, OTP and data zones with
// their locks, TempKey, and the commands Read, Write, Lock, Nonce, GenDig, CheckMac, Info,
// SelfTest (608 only), GenKey, Sign, ECDH and Random with real P-256 keys. The non-volatile zones
// live in a state file in the board directory.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "sim/models/i2c/i2c_bus.h"

namespace sim::atecc {

constexpr uint8_t kAddress = 0x60;
constexpr const char* kStateName = "atecc.bin";

enum class Kind : uint8_t { ATECC508A = 1, ATECC608A = 2, ATECC608B = 3 };

// Status codes of a 4-byte response.
enum Status : uint8_t {
  kSuccess = 0x00,
  kMiscompare = 0x01,
  kParseError = 0x03,
  kEccFault = 0x05,
  kExecError = 0x0F,
  kAfterWake = 0x11,
  kCrcError = 0xFF,
};

// The chip's CRC-16 (polynomial 0x8005, bits in LSB first, no final XOR).
uint16_t crc16(const uint8_t* data, size_t len);

class Chip : public sim::i2c::Slave {
 public:
  // Loads the state file (a factory-fresh chip of `kind` when it is missing); empty: the board
  // directory's.
  explicit Chip(Kind kind = Kind::ATECC608B, std::filesystem::path state = {});
  ~Chip() override;

  void connect();
  void disconnect();

  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read() override;
  void stop() override;
  void sdaLowPulse(uint64_t ns, uint32_t sclHz) override;

  // Faults, for the next `count` commands (of `opcode` only, when not 0; wake pulses for NoWake).
  enum class Fault {
    NoAnswer,  // the command never completes; the watchdog puts the chip to sleep
    BadCrc,    // the response's CRC is wrong
    Status,    // the command is not executed; the response is the given status
    NoWake,    // wake pulses are ignored
  };
  void inject(Fault fault, unsigned count = 1, uint8_t status = kExecError, uint8_t opcode = 0);
  void clearFaults();

  // Test hooks.
  Kind kind() const { return kind_; }
  const std::array<uint8_t, 128>& config() const { return config_; }
  std::vector<uint8_t> slot(unsigned slot) const;
  bool keyValid(unsigned slot) const { return valid_[slot & 15]; }
  std::vector<uint8_t> publicKey(unsigned slot) const;  // X then Y, empty without a key
  bool awake() const { return state_ == State::Awake; }
  // The next random numbers the chip draws (32 bytes each), instead of its generator's.
  void queueRandom(const std::vector<uint8_t>& bytes32) { forced_.push_back(bytes32); }
  const std::vector<uint8_t>& lastRandom() const { return lastRandom_; }
  const std::vector<uint8_t>& opcodes() const { return opcodes_; }
  unsigned wakes() const { return wakes_; }
  unsigned idles() const { return idles_; }
  unsigned sleeps() const { return sleeps_; }
  void clearCounters();

 private:
  enum class State { Asleep, Idle, Awake };
  struct TempKey {
    std::array<uint8_t, 32> value{};
    bool valid = false;
    bool fromInput = false;  // SourceFlag: 0 random, 1 input
    bool genDig = false;
    unsigned keyId = 0;
  };
  struct Crypto;

  void tick();
  void goToSleep();
  void execute();
  void respond(const std::vector<uint8_t>& data);
  void respondStatus(uint8_t status) { respond({status}); }
  void save() const;
  void load();
  void factory();

  // Commands; each answers through respond().
  void cmdRead(uint8_t p1, uint16_t p2);
  void cmdWrite(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data);
  void cmdLock(uint8_t p1, uint16_t p2);
  void cmdNonce(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data);
  void cmdGenDig(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data);
  void cmdCheckMac(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data);
  void cmdInfo(uint8_t p1, uint16_t p2);
  void cmdSelfTest(uint8_t p1);
  void cmdGenKey(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data);
  void cmdSign(uint8_t p1, uint16_t p2);
  void cmdEcdh(uint8_t p1, uint16_t p2, const std::vector<uint8_t>& data);
  void cmdRandom(uint8_t p1);

  bool configLocked() const { return config_[87] != 0x55; }
  bool dataLocked() const { return config_[86] != 0x55; }
  uint16_t slotConfig(unsigned slot) const;
  uint16_t keyConfig(unsigned slot) const;
  bool slotLocked(unsigned slot) const;
  bool is608() const { return kind_ != Kind::ATECC508A; }
  // Whether a key of the slot may be used now; uses up the authorisation.
  bool authorised(unsigned slot);
  // Data zone bytes of a slot.
  uint8_t* slotData(unsigned slot);
  const uint8_t* slotData(unsigned slot) const;
  static unsigned slotSize(unsigned slot);
  static unsigned slotOffset(unsigned slot);
  std::array<uint8_t, 32> random32();
  uint64_t execNs(uint8_t opcode) const;

  Kind kind_;
  std::filesystem::path path_;
  bool connected_ = false;
  std::unique_ptr<Crypto> crypto_;

  // Non-volatile.
  std::array<uint8_t, 128> config_{};
  std::array<uint8_t, 64> otp_{};
  std::vector<uint8_t> data_;
  std::array<bool, 16> valid_{};

  // Volatile.
  State state_ = State::Asleep;
  uint64_t awakeSinceNs_ = 0;
  uint64_t readyAtNs_ = 0;  // no acknowledge before (wake-up delay, execution)
  TempKey tempKey_;
  int authKey_ = -1;  // key slot of the last successful CheckMac
  bool writing_ = false;
  bool gotWordAddress_ = false;
  uint8_t wordAddress_ = 0;
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> output_;
  size_t outPos_ = 0;

  // Faults.
  unsigned noAnswer_ = 0, badCrc_ = 0, statusFault_ = 0, noWake_ = 0;
  uint8_t faultStatus_ = kExecError;
  uint8_t faultOpcode_ = 0;

  std::deque<std::vector<uint8_t>> forced_;
  std::vector<uint8_t> lastRandom_;
  std::vector<uint8_t> opcodes_;
  unsigned wakes_ = 0, idles_ = 0, sleeps_ = 0;
};

// The card's chip, its state in the board directory: for the card program's start-up.
Chip& attachCardChip(Kind kind = Kind::ATECC608B);
void detachCardChip();

}  // namespace sim::atecc
