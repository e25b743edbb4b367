// The keystore's file: an encrypted, authenticated container of items appended one after the other.
// Every block is AES-256-CBC behind its own vector with an HMAC-SHA256 bound to its position; the
// keys come from the software, the hardware (device master key) or the zero key set.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kesh/storable.h"

namespace kesh {

namespace lib::fs {
struct file;
}

struct sec_file_context {
  struct item_hdr {
    uint16_t type = 0;
    uint16_t name_len = 0;
    uint32_t data_len = 0;
    uint32_t nd_len = 0;
    uint32_t enc_len = 0;
  };
  static constexpr unsigned kHeaderBlock = 64;
  static constexpr unsigned kHeaderMac = 32;
  static constexpr unsigned kItemsAt = kHeaderBlock + kHeaderMac;  // 96
  static constexpr unsigned kItemHeaderBlock = 48;
  static constexpr unsigned kItemHeaderSize = kItemHeaderBlock + 8;  // 56
  static constexpr unsigned kMaxName = 4096;
  static constexpr unsigned kFileHeader = 36;

  lib::fs::file* file = nullptr;
  std::string name;
  std::string base_name;
  bool read_only = false;
  long next = 0;  // relative offset of the next item read in order
  uint32_t read_items = 0;  // items read in order so far
  std::vector<unsigned char> key, hmac_key;
  std::vector<unsigned char> hw_key, hw_hmac_key;
  std::vector<unsigned char> sw_key, sw_hmac_key;
  int key_set = -1;
  bool hard_keys = false;
  bool dirty = false;  // an item was written since the header was read or made
  unsigned char header[kFileHeader] = {};
  std::vector<unsigned char> data;
  std::map<long, std::pair<item_hdr, unsigned>> cache;

  sec_file_context() = default;
  sec_file_context(const sec_file_context&) = delete;
  sec_file_context& operator=(const sec_file_context&) = delete;
  ~sec_file_context();
  void init(const char* file_name);
  // Keeps the pair the file is used with and wipes every derived key else.
  void use_keys(const std::vector<unsigned char>& enc, const std::vector<unsigned char>& mac);
  void wipe_keys();
  uint32_t items() const;
  uint32_t item_bytes() const;
  void set_counts(uint32_t items, uint32_t item_bytes);
};

// The file services of the container; an absent file handle is the error "Invalid file handle".
namespace sec_file_util {
void seek(sec_file_context& ctx, long offset);
long fsize(sec_file_context& ctx);
bool open(sec_file_context& ctx);
void close(sec_file_context& ctx);
void flush(sec_file_context& ctx);
unsigned write(sec_file_context& ctx, const std::vector<unsigned char>& data);
unsigned read(sec_file_context& ctx, std::vector<unsigned char>& data);
bool init_mkeys(sec_file_context& ctx);
// The file name after its last "/" (else its last "\").
std::string base_name(const std::string& name);
}  // namespace sec_file_util

class sec_file {
 public:
  sec_file(const char* name, bool read_only);
  ~sec_file();
  sec_file(const sec_file&) = delete;
  sec_file& operator=(const sec_file&) = delete;

  void load(const char* name);
  bool read_next(unsigned char& type, int& data_len, std::string& name, long& offset, std::vector<unsigned char>& data);
  const unsigned char* read_data(long r, unsigned length);
  long write_item(st_item_type type, unsigned data_len, const std::string& name, const unsigned char* data);

  bool is_null() const { return m_null; }
  void set_null(bool on) { m_null = on; }
  const sec_file_context& context() const { return *m_ctx; }

  struct sec_file_ops {
    static void init(sec_file& f);
    static void write_file_hdr(sec_file_context& ctx);
    static unsigned read_item_header(sec_file_context& ctx, long r, sec_file_context::item_hdr& h);
    static unsigned read_item_data(sec_file_context& ctx, const sec_file_context::item_hdr& h, std::string& name,
                                   long at, std::vector<unsigned char>& data);
  };

 private:
  void open_file(const char* name);
  std::unique_ptr<sec_file_context> m_ctx;
  bool m_null = false;
};

}  // namespace kesh
