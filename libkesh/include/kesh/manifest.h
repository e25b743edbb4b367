// The image manifest: the JSON document that lists the components of a boot image set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kesh/span.h"

namespace kesh {

// Describes a set of image components as plain records, each giving an address, sizes, packing and
// hashes. Input arrives as raw bytes through the constructor or load, or as text through
// parse_manifest, and callers then read the result through const accessors. Of the document-level
// values, only the name has its own setter.
enum comp_alg : uint8_t { COMP_NONE = 0, COMP_LZMA = 1 };
enum enc_alg : uint8_t { ENC_NONE = 0, ENC_AES_CBC = 1 };

class manifest {
 public:
  enum c_type : uint8_t { ELF = 0, BIN = 1, BIT = 2, DATA = 3, BOOT = 4, POL = 5, KEY = 6, VECC = 7 };

  struct component {
    c_type type = ELF;
    // A default-made component counts as an LZMA-compressed, unencrypted ELF, so code that builds
    // one for raw data has to set COMP_NONE itself.
    comp_alg compression = COMP_LZMA;
    enc_alg encryption = ENC_NONE;
    // Signed 64-bit: 0xFFFFFFFF fits without wrapping, but so does -1, so check the range before
    // converting to a pointer or an unsigned length.
    int64_t address = 0;
    int64_t size = 0;
    std::string name;
    std::string phash;
    std::string ehash;
    int64_t csize = 0;
    bool vecc = false;
  };

  static const std::map<c_type, std::string>& type_names();
  static const std::map<comp_alg, std::string>& compression_names();
  static const std::map<enc_alg, std::string>& encryption_names();

  manifest();
  explicit manifest(kesh_gsl::span<unsigned char const> document);
  ~manifest();

  void load(kesh_gsl::span<unsigned char const> document);
  void parse_manifest(const std::string& text);

  static c_type comptype(const char* type_name);
  const component* find_file(const char* name) const;
  static bool is_manifest(const std::string& path);
  static bool is_companion_file(const std::string& base, const std::string& name);
  static std::string compute_hash(kesh_gsl::span<unsigned char const> data);

  const std::string& name() const { return m_name; }
  void set_name(const std::string& name) { m_name = name; }
  const std::string& version() const { return m_version; }
  const std::string& enckey() const { return m_enckey; }
  // Hands out the member itself, not a copy: the reference must not outlive the manifest.
  const std::vector<component>& components() const { return m_components; }

 private:
  std::vector<component> m_components;
  std::string m_name;
  std::string m_version;
  std::string m_enckey;
};

}  // namespace kesh
