// The ATECC secure element on the library's I2C bus: command framing, the wake, send, poll and
// idle sequence, kind detection, configuration and lock, host-side MACs for authorisation and
// encrypted reads, and ECDH with the 608's I/O protection. Exchange failures are logged at level 1
// and returned as results; argument and state errors throw kesh::error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

class osa_i2cbus;

namespace kesh {

// A caller's byte array filled front to back.
struct atca_cbuf {
  unsigned char* start;
  unsigned pos;
  unsigned capacity;
};
void cbuf_append(atca_cbuf& buf, const void* bytes, unsigned n);

uint16_t atca_crc16(const void* data, size_t len);
// Count within 4..resp_len and the CRC over the counted bytes.
bool atca_check_resp(const unsigned char* resp, unsigned resp_len);
// The configuration zone as a table; `explain` adds the legend.
std::string atca_dump_config(const unsigned char* config, bool explain);

class atcadev {
 public:
  enum kind_t : unsigned char { KIND_UNKNOWN = 0, ATECC508A = 1, ATECC608A = 2, ATECC608B = 3 };
  enum nonce_op_t : unsigned char { NONCE_RANDOM = 0, NONCE_RANDOM_NO_SEED = 1, NONCE_PASSTHROUGH = 3 };
  enum zone_t : unsigned char { ZONE_CONFIG = 0, ZONE_OTP = 1, ZONE_DATA = 2 };
  static constexpr unsigned char READ_32 = 0x80;
  // An exchange result that is no chip status.
  static constexpr unsigned NO_STATUS = 0x100;

  class ioerror : public std::exception {
   public:
    const char* what() const noexcept override { return "crypto chip I/O error"; }
  };

  atcadev(osa_i2cbus* bus, unsigned address = 0xC0);

  bool xfer(const unsigned char* cmd, unsigned cmd_len, unsigned char* resp, unsigned resp_len);
  void open();
  bool is_open() const { return m_open; }
  kind_t kind() const { return m_kind; }
  const char* kind_name() const;
  unsigned address() const { return m_address; }
  const unsigned char* config() const { return m_config; }
  bool config_locked() const { return m_config[87] != 0x55; }
  bool data_locked() const { return m_config[86] != 0x55; }

  bool read(unsigned char zone, unsigned char flags, uint16_t address, unsigned char* out);
  bool write(unsigned char zone, unsigned char flags, uint16_t address, const unsigned char* data,
             const unsigned char* mac);
  void lock(unsigned char mode, uint16_t crc);
  bool nonce(nonce_op_t op, const unsigned char* input, unsigned input_len, unsigned char* out, unsigned out_len);
  bool gendig(unsigned char mode, uint16_t keyid, const unsigned char* other);
  bool checkmac(unsigned char mode, uint16_t keyid, const unsigned char* challenge, const unsigned char* response,
                const unsigned char* other);
  bool info(unsigned char mode, uint16_t param2, unsigned char* out);
  // The chip's status, NO_STATUS when the exchange failed.
  unsigned selftest(unsigned char mode);
  bool genkey(unsigned char mode, uint16_t keyid, unsigned char* x, unsigned char* y);
  bool sign(unsigned char mode, uint16_t keyid, unsigned char* r, unsigned char* s);
  bool random(unsigned char mode, unsigned char* out);
  // 0: secret in out; 1: the chip wrote it into slot keyid + 1; 2: failed.
  int ecdh(uint16_t keyid, const unsigned char* x, const unsigned char* y, unsigned char* out,
           const unsigned char* io_key);

  void sleep();
  void try_to_recover();
  void configure(const unsigned char* slot_configs, const unsigned char* key_configs);
  void set_io_protection(unsigned slot, unsigned kdf, unsigned ecdh);
  bool authorize(const unsigned char* key, uint16_t keyid);
  bool read_enc(unsigned char zone, uint16_t address, unsigned char* out, const unsigned char* key, uint16_t keyid);

 private:
  // Sends one command; the response's count byte, 0 when the exchange failed.
  unsigned command(unsigned char opcode, unsigned char p1, uint16_t p2, const unsigned char* data, unsigned len,
                   unsigned char* resp, unsigned resp_len);
  void wake_chip();
  bool read_config_slices(unsigned char* image);
  // TempKey of a random Nonce with 20 fresh bytes.
  bool random_tempkey(unsigned char* tempkey);

  osa_i2cbus* m_bus;
  unsigned m_address;
  bool m_open = false;
  kind_t m_kind = KIND_UNKNOWN;
  unsigned char m_config[128] = {};
};

}  // namespace kesh
