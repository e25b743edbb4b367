// The keystore: certificates, signing requests, private keys, policies, symmetric keys and security
// modules in one container file, indexed by name, fingerprint and certificate subject. Without a
// file (null mode) it serves only the library's built-in root certificate.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesh/certificate.h"
#include "kesh/policy.h"
#include "kesh/sec_file.h"
#include "kesh/span.h"
#include "kesh/storable.h"
#include "kesh/trust_store.h"

namespace kesh {

// The key number of a symmetric-key identifier "name:k" (0 without ":"); name receives the name.
int parse_symkeyname(const char* id, std::string& name);

// Selects the keystore that stands in for a file that cannot be used: the built-in root alone, under
// the file's own name, so that the file can still be restored from its backup.
struct stand_in_t {};
inline constexpr stand_in_t stand_in{};

class storage : public trust_store {
 public:
  struct storage_item {
    st_item_type type = ST_NONE;
    int32_t offset = -1;
    uint32_t len = 0;
  };

  // Opens the file; a file that cannot be used, or is damaged in any part, is the error.
  storage(const char* name, bool read_only);
  storage(const char* name, bool read_only, stand_in_t);
  ~storage() override;
  storage(const storage&) = delete;
  storage& operator=(const storage&) = delete;

  void init();
  unsigned size() const { return unsigned(m_items.size()); }
  st_item_type type(unsigned i) const;
  int find(const std::string& name, st_item_type type) const;
  int find(const char* name, st_item_type type) const { return find(std::string(name ? name : ""), type); }
  const std::string& item_name(unsigned i) const { return m_names.at(i); }

  // A new object of item i, owned by the caller.
  storable* get(unsigned i);
  template <typename T>
  T get(unsigned i);
  template <typename T>
  const T* int_item(unsigned i);
  std::vector<unsigned char> get_blob(unsigned i);

  // trust_store
  std::vector<const certificate*> roots() override;
  bool is_trusted_root(fingerprint fp) override;
  void lock_cache(bool locked) override { m_cache_locked = locked; }
  std::vector<const policy*> policies(const certificate* c) override;
  std::vector<const policy*> all_policies() override;
  const certificate* issuer(const certificate& c) override;
  const certificate* find_certificate(const fingerprint& fp) override;
  std::string name(const certificate* c) override;

  std::vector<certificate> cert_chain(const certificate& c, bool without_root);
  kesh_gsl::span<unsigned char const> get_symkey(const char* id);

  void add(const std::string& name, const certificate& c);
  void add_default_root_ca();
  void add_to_index(const std::string& name, storage_item& entry, const unsigned char* data, unsigned len);

  void set_null(bool on);
  bool is_null() const { return m_file->is_null(); }
  void switch_filename(const char* name);
  std::string backup_filename() const;
  bool good_backup_exists(const std::string& name = "");
  bool restore();
  const std::string& filename() const { return m_name; }
  int secmod_index() const { return m_secmod; }

 private:
  storage(const char* name, bool read_only, const char* file);
  void clear_cache();
  void clear_index();
  const unsigned char* item_data(unsigned i);
  template <typename T>
  const T* cached(unsigned i);

  std::vector<storage_item> m_items;
  std::vector<std::string> m_names;
  std::map<std::string, unsigned> m_by_name;
  std::map<std::string, unsigned> m_by_subject;
  std::map<fingerprint, unsigned> m_by_fp;
  std::map<unsigned, std::vector<unsigned char>> m_memory;  // items without a file copy
  std::map<unsigned, std::unique_ptr<storable>> m_cache;
  std::vector<std::unique_ptr<storable>> m_retired;  // left dangling while locked, freed with the keystore
  std::map<std::string, std::vector<unsigned char>> m_symkeys;
  int m_secmod = -1;
  bool m_read_only;
  bool m_builtin_root = false;
  bool m_cache_locked = false;
  void* m_mutex = nullptr;
  std::unique_ptr<sec_file> m_file;
  std::string m_name;
};

template <>
certificate storage::get<certificate>(unsigned i);
template <>
const certificate* storage::int_item<certificate>(unsigned i);

}  // namespace kesh
