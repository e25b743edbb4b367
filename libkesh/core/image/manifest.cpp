/*
 * Reads a JSON manifest into a list of components and answers questions about it. Loading parses
 * without recursion, rejects repeated keys, then checks each component's fields one by one before
 * adding it to m_components. Text values for type, compression and encryption are turned into
 * enums by searching the same name maps that the class exposes. find_file looks components up by
 * name, and a few helpers classify paths and compute hashes.
 */
#include "kesh/manifest.h"

#include <rapidjson/document.h>

#include <set>
#include <string>
#include <vector>

#include "kesh/error.h"
#include "kesh/hash.h"
#include "kesh/util.h"

namespace kesh {
namespace {

// The first key that an object of the document repeats, at any depth; empty when there is none.
// Readers disagree on which of two equal keys counts, so a signed document must not have them.
std::string repeated_key(const rapidjson::Value& root) {
  // An explicit work list replaces recursion, so that deep nesting costs heap rather than stack,
  // in keeping with the iterative parse. The pointers stay valid because the document is not
  // changed meanwhile.
  std::vector<const rapidjson::Value*> todo{&root};
  while (!todo.empty()) {
    const rapidjson::Value* v = todo.back();
    todo.pop_back();
    if (v->IsObject()) {
      std::set<std::string> seen;
      for (auto m = v->MemberBegin(); m != v->MemberEnd(); ++m) {
        // Passing the length keeps keys with an embedded NUL whole, so two that differ after it
        // are not mistaken for equal.
        std::string key(m->name.GetString(), m->name.GetStringLength());
        if (!seen.insert(key).second) return key;
        todo.push_back(&m->value);
      }
    } else if (v->IsArray()) {
      for (const rapidjson::Value& e : v->GetArray()) todo.push_back(&e);
    }
  }
  return "";
}

using json = rapidjson::Value;

// Searches the map backwards, from text to enum. On a miss it leaves out untouched, and the
// callers turn the false into a failure.
template <typename E>
bool lookup(const std::map<E, std::string>& names, const std::string& name, E& out) {
  for (const auto& entry : names)
    if (entry.second == name) {
      out = entry.first;
      return true;
    }
  return false;
}

std::string text_of(const json& v) { return std::string(v.GetString(), v.GetStringLength()); }

// Required or optional string member; a member of another JSON type is refused.
bool string_member(const json& obj, const char* key, unsigned index, std::string& out) {
  // False means the member is absent, and out then keeps its former content.
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return false;
  if (!it->value.IsString()) KESH_FAIL("Invalid '%s' in manifest component %u: not a string", key, index);
  out = text_of(it->value);
  return true;
}

// Sizes and addresses are signed 32-bit values in the document and never negative.
int64_t count_member(const json& obj, const char* key, unsigned index) {
  auto it = obj.FindMember(key);
  // An absent member counts as 0, so callers cannot tell it from a written 0. A value of
  // 2147483648 fails IsInt and is refused rather than wrapped.
  if (it == obj.MemberEnd()) return 0;
  if (!it->value.IsInt() || it->value.GetInt() < 0)
    KESH_FAIL("Invalid '%s' in manifest component %u: not a 32-bit count", key, index);
  return it->value.GetInt();
}

// A component names a file beside the manifest's folder, never a path.
bool plain_name(const std::string& name) {
  // The explicit length 3 brings the NUL into the set of refused characters. A name holding one
  // would be cut short wherever it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

const std::map<manifest::c_type, std::string>& manifest::type_names() {
  // Built on the first call and shared from then on, so the returned reference stays valid. A new
  // type needs its entry here, or comptype refuses it.
  static const std::map<c_type, std::string> names = {{ELF, "elf"},   {BIN, "bin"},   {BIT, "bit"}, {DATA, "data"},
                                                      {BOOT, "boot"}, {POL, "pol"},   {KEY, "key"}, {VECC, "vecc"}};
  return names;
}

const std::map<comp_alg, std::string>& manifest::compression_names() {
  static const std::map<comp_alg, std::string> names = {{COMP_NONE, "none"}, {COMP_LZMA, "lzma"}};
  return names;
}

const std::map<enc_alg, std::string>& manifest::encryption_names() {
  static const std::map<enc_alg, std::string> names = {{ENC_NONE, "none"}, {ENC_AES_CBC, "aes-cbc"}};
  return names;
}

manifest::manifest() : m_name("<anon>") { KESH_LOG(LOG_DEBUG, "%s", "manifest"); }

manifest::manifest(kesh_gsl::span<unsigned char const> document) { load(document); }

manifest::~manifest() { KESH_LOG(LOG_DEBUG, "%s %p", "~manifest", static_cast<void*>(this)); }

void manifest::load(kesh_gsl::span<unsigned char const> document) {
  parse_manifest(std::string(reinterpret_cast<const char*>(document.data()), document.size()));
}

void manifest::parse_manifest(const std::string& text) {
  rapidjson::Document doc;
  // Iterative parsing: the nesting of an outside document cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) KESH_FAIL("not a valid manifest: %s", text.c_str());
  // Has to come before the lookups below, as FindMember yields just one of several equal keys and
  // would hide the others.
  const std::string repeated = repeated_key(doc);
  if (!repeated.empty()) KESH_FAIL("not a valid manifest: the key '%s' is repeated", repeated.c_str());

  auto version = doc.FindMember("version");
  // A version of another JSON type is skipped without an error, unlike the string members of a
  // component.
  if (version != doc.MemberEnd() && version->value.IsString()) {
    m_version = text_of(version->value);
    // A manifest made by the default constructor is already named "<anon>" and keeps that name;
    // the version fills in only where the name is still empty.
    if (m_name.empty()) m_name = m_version;
  }
  auto enckey = doc.FindMember("enckey");
  if (enckey != doc.MemberEnd() && enckey->value.IsString()) m_enckey = text_of(enckey->value);

  auto list = doc.FindMember("components");
  // A document without a component list is accepted and adds no components.
  if (list == doc.MemberEnd()) return;
  if (!list->value.IsArray()) KESH_FAIL("not a valid manifest: 'components' is not a list");
  KESH_LOG(LOG_DEBUG, "Has components");
  unsigned index = 0;
  std::set<std::string> names;
  for (const json& entry : list->value.GetArray()) {
    if (!entry.IsObject()) KESH_FAIL("not a valid manifest: %s", text.c_str());
    component c;
    // value is reused for several optional members and may still hold the text of an earlier one,
    // so it is looked at only after string_member has returned true.
    std::string type_name, value;
    // These three members are required. The sizes, address, compression, encryption, ehash and
    // vecc may be left out, in which case the enums, ehash and vecc keep the defaults of
    // component.
    if (!string_member(entry, "name", index, c.name) || !string_member(entry, "phash", index, c.phash) ||
        !string_member(entry, "type", index, type_name))
      KESH_FAIL("not a valid manifest: %s", text.c_str());
    if (!plain_name(c.name)) KESH_FAIL("Invalid component name '%s'", c.name.c_str());
    // find_file returns the first match, so a second entry of the same name could not be reached
    // and its hashes would go unused.
    if (!names.insert(c.name).second) KESH_FAIL("not a valid manifest: component '%s' is listed twice", c.name.c_str());
    c.size = count_member(entry, "size", index);
    c.csize = count_member(entry, "csize", index);
    c.type = comptype(type_name.c_str());
    if (string_member(entry, "compression", index, value) && !lookup(compression_names(), value, c.compression))
      KESH_FAIL("invalid compression algorithm");
    if (string_member(entry, "encryption", index, value) && !lookup(encryption_names(), value, c.encryption))
      KESH_FAIL("unsupported encryption algorithm '%s'", value.c_str());
    c.address = count_member(entry, "address", index);
    string_member(entry, "ehash", index, c.ehash);
    if (string_member(entry, "vecc", index, value)) {
      // There is no text for "off": a manifest turns the feature off by leaving the member out,
      // and other values are refused.
      if (value != "on" && value != "true") KESH_FAIL("Invalid vecc value '%s'", value.c_str());
      c.vecc = true;
    }
    m_components.push_back(std::move(c));
    ++index;
  }
}

manifest::c_type manifest::comptype(const char* type_name) {
  c_type t;
  if (!type_name || !lookup(type_names(), type_name, t)) KESH_FAIL("Unknown component type '%s'", type_name ? type_name : "(null)");
  return t;
}

// A missing name ends in KESH_FAIL, not in a null result, and try_to_fix relies on that when it
// uses the pointer unchecked. The pointer refers into m_components, so loading more components may
// invalidate it.
const manifest::component* manifest::find_file(const char* name) const {
  for (const component& c : m_components)
    if (c.name == name) {
      KESH_LOG(LOG_DEBUG, "Found '%s'", name);
      return &c;
    }
  KESH_FAIL("Manifest '%s' does not contain file '%s'", m_name.c_str(), name);
}

bool manifest::is_manifest(const std::string& path) {
  // The slash before META is part of the match: "a/META/x.mf" qualifies, while a relative
  // "META/x.mf" does not.
  return path.find("/META/") != std::string::npos && ends_with(path, ".mf");
}

bool manifest::is_companion_file(const std::string& base, const std::string& name) {
  if (name.size() <= base.size() || !starts_with(name, base)) return false;
  const std::string rest = name.substr(base.size());
  // Exactly one suffix may follow the base. For base "app", "app.sig" is accepted, but
  // "app.sig.key" and "app.vecc" are not.
  return rest == ".crt" || rest == ".sig" || rest == ".key" || rest == ".cpol";
}

std::string manifest::compute_hash(kesh_gsl::span<unsigned char const> data) { return sha256_text_of(data); }

}  // namespace kesh
