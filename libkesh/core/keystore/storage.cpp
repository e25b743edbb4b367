/*
 * Indexes the items of a keystore file by name, fingerprint and subject, and builds certificates,
 * keys, requests and policies from their bytes on demand. Construction opens the file, and init
 * then reads it from start to end and adds each known item. An item's position in m_items is the
 * number that the maps, the object cache and callers use for it. Objects handed out as pointers
 * are owned by the cache, which m_cache_locked protects from being destroyed. set_null,
 * switch_filename and restore can rebuild the index, after which old item numbers no longer apply.
 */
#include "kesh/storage.h"

#include <cstring>
#include <stdexcept>

#include "core/fileapi.h"
#include "core/keystore/builtin_root.h"
#include "core/settings.h"
#include "kesh/error.h"
#include "kesh/hash.h"
#include "kesh/osa_process.h"
#include "kesh/pkey.h"
#include "kesh/random.h"
#include "kesh/secmod.h"
#include "kesh/srequest.h"
#include "kesh/library_state.h"
#include "kesh/util.h"

namespace kesh {
namespace {

constexpr const char* kRootName = "root-ca";
constexpr const char* kDefaultSymkey = "default:0";

// The suffix lets a certificate, its request and its private key share a name: "tls" is filed as
// "tls.c", "tls.s" and "tls.k". Policies, symmetric keys and security modules have no suffix and
// so share one set of names.
std::string lookup_name(const std::string& name, st_item_type type) {
  switch (type) {
    case ST_CERTIFICATE:
      return name + ".c";
    case ST_SIGNING_REQUEST:
      return name + ".s";
    case ST_PRIVATE_KEY:
      return name + ".k";
    case ST_POLICY:
    case ST_SYMKEY:
    case ST_SECMOD:
      return name;
    default:
      // storage::init recognises this error by its text and skips the item, so the wording here
      // and there must stay the same.
      KESH_FAIL("Not yet supported item type %d", int(type));
  }
}

const char* type_text(st_item_type t) {
  const char* n = st_item_type_name(t);
  return n ? n : "?";
}

}  // namespace

// Splits at the first colon: "disk:2" gives the name "disk" and returns 2, and "disk" alone
// returns 0. "disk:" and "disk:x" throw, since stoi finds no digits. A negative number is passed
// on, and get_symkey refuses it.
int parse_symkeyname(const char* id, std::string& name) {
  const std::string text(id);
  const size_t colon = text.find(':');
  name = text.substr(0, colon);
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(text.substr(colon + 1));
  } catch (const std::logic_error&) {  // no digits, or beyond an int
    KESH_FAIL("invalid key identifier '%s'", id);
  }
}

storage::storage(const char* name, bool read_only) : storage(name, read_only, name) {}

// Opens no file but keeps the given name in m_name, so a later set_null(false) can load the file
// of that name.
storage::storage(const char* name, bool read_only, stand_in_t) : storage(name, read_only, "null") {}

storage::storage(const char* name, bool read_only, const char* file) : m_read_only(read_only) {
  if (!name) KESH_FAIL("Keystore must have a name");
  m_name = name;
  m_file = std::make_unique<sec_file>(file, read_only);
  osa_mutex_create(&m_mutex);
  // A constructor that throws gets no destructor call, so the mutex has to be discarded here; the
  // other members clean up after themselves.
  try {
    if (syskeystore_ready()) {
      KESH_LOG(LOG_DEBUG, "Initializing keystore '%s'", name);
    } else {
      KESH_LOG(LOG_DEBUG, "System keystore: use standardized names");
      if (m_name == "/flash0/keystore.sw") switch_filename("/flash0/keystore/swkeys.kdb");
      else if (m_name == "/flash0/keystore.hw") switch_filename("/flash0/keystore/hwkeys.kdb");
    }
    init();
  } catch (...) {
    osa_mutex_discard(m_mutex);
    throw;
  }
}

storage::~storage() {
  // Unlocking first sends clear_cache down the branch that wipes the symmetric keys. While locked
  // it would only set the objects aside.
  m_cache_locked = false;
  clear_cache();
  osa_mutex_discard(m_mutex);
  KESH_LOG(LOG_DEBUG, "Storage closed");
  m_file.reset();
}

// Expects an empty index, since add_to_index refuses duplicate certificate names. With a null file
// the built-in root becomes the only item.
void storage::init() {
  KESH_LOG(LOG_DEBUG, "Initialize keystore");
  if (m_file->is_null()) {
    KESH_LOG(LOG_DEBUG, "Do not use keystore file");
    add_default_root_ca();
    return;
  }
  unsigned char type = 0;
  int len = 0;
  std::string name;
  long offset = 0;
  std::vector<unsigned char> data;
  try {
    while (m_file->read_next(type, len, name, offset, data)) {
      KESH_LOG(LOG_DEBUG, "Read %s(%s)", name.c_str(), type_text(st_item_type(type)));
      // Only type, offset and length are kept for an item from the file; its bytes are read again
      // through the offset when they are needed.
      storage_item entry{st_item_type(type), int32_t(offset), uint32_t(len)};
      try {
        add_to_index(name, entry, data.data(), unsigned(data.size()));
      } catch (const error& e) {
        // An item kind this index does not know is passed over; the items after it still count.
        if (!std::strstr(e.what(), "Not yet supported item type")) throw;
      }
      // The buffer is reused for the next item and may have held a private key, so it is wiped
      // after each round.
      secure_wipe(data.data(), unsigned(data.size()));
    }
  } catch (const std::exception& e) {
    // A damaged file is refused whole: a keystore that silently lost items (its roots, say) would
    // look sound and never be restored.
    secure_wipe(data.data(), unsigned(data.size()));
    clear_index();
    KESH_LOG(LOG_ERROR, "Keystore init error: %s", e.what());
    KESH_FAIL("Keystore '%s' is damaged: %s", m_name.c_str(), e.what());
  }
}

st_item_type storage::type(unsigned i) const {
  if (i >= m_items.size()) KESH_FAIL("type: out of bounds (%u)", i);
  return m_items[i].type;
}

// Returns the item's number, or -1 if there is none. A type that lookup_name does not know throws
// instead of giving -1.
int storage::find(const std::string& name, st_item_type type) const {
  const auto it = m_by_name.find(lookup_name(name, type));
  return it == m_by_name.end() ? -1 : int(it->second);
}

std::string storage::name(const certificate* c) {
  const auto it = m_by_fp.find(c->fp());
  if (it != m_by_fp.end()) return m_names[it->second];
  return c->short_name();
}

// For items in the file the result points into the sec_file's single buffer, which the next read
// overwrites. Callers therefore hold m_mutex until they have copied or parsed the bytes.
const unsigned char* storage::item_data(unsigned i) {
  // Items without a file copy (the built-in root, certificates added in null mode) keep their bytes.
  if (m_items[i].offset == -1) {
    const auto it = m_memory.find(i);
    if (it == m_memory.end()) KESH_FAIL("read at offset -1");
    return it->second.data();
  }
  return m_file->read_data(m_items[i].offset, m_items[i].len);
}

storable* storage::get(unsigned i) {
  if (i >= m_items.size()) KESH_FAIL("out of bounds (%u)", i);
  const storage_item& it = m_items[i];
  // A symmetric key yields a bare storable without its bytes; those are available through
  // get_blob.
  if (it.type == ST_SYMKEY) return new storable(ST_SYMKEY);
  critical_section lock(&m_mutex);
  const unsigned char* data = item_data(i);
  // The caller owns the object returned here. It is built while the lock is still held, as data
  // may point into the shared file buffer.
  switch (it.type) {
    case ST_CERTIFICATE:
      return new certificate(data, it.len);
    case ST_SIGNING_REQUEST:
      return new srequest(data, it.len);
    case ST_PRIVATE_KEY:
      return new pkey(data, it.len);
    case ST_POLICY:
      return new policy(data, it.len);
    case ST_SECMOD:
      return new secmod(data, it.len);
    default:
      KESH_FAIL("Unknown item type '%d'", int(it.type));
  }
}

template <>
certificate storage::get<certificate>(unsigned i) {
  // This is the -1 of find, passed on without a check; it gets a message of its own instead of the
  // general range error.
  if (i == unsigned(-1)) KESH_FAIL("BUG: %s", "trying to get a non-existent element");
  if (i >= m_items.size()) KESH_FAIL("item %u not found in keystore", i);
  if (m_items[i].type != ST_CERTIFICATE) KESH_FAIL("type mismatch in keystore at %u", i);
  // Returns a copy in both cases. An object built here just for the copy is not put in the cache,
  // so this call does not lock it.
  const auto cached = m_cache.find(i);
  if (cached != m_cache.end()) return *static_cast<certificate*>(cached->second.get());
  std::unique_ptr<storable> made(get(i));
  return *static_cast<certificate*>(made.get());
}

// Builds the object on first use and keeps it, so the pointer outlives the call. Setting
// m_cache_locked makes a later clear_cache retire the object and not destroy it. The cast relies
// on the caller having checked the item's type, as int_item and all_policies do.
template <typename T>
const T* storage::cached(unsigned i) {
  auto it = m_cache.find(i);
  if (it == m_cache.end()) it = m_cache.emplace(i, std::unique_ptr<storable>(get(i))).first;
  m_cache_locked = true;
  return static_cast<const T*>(it->second.get());
}

template <>
const certificate* storage::int_item<certificate>(unsigned i) {
  if (i >= m_items.size() || m_items[i].type != ST_CERTIFICATE) KESH_FAIL("wrong type at pos %d", int(i));
  return cached<certificate>(i);
}

std::vector<unsigned char> storage::get_blob(unsigned i) {
  if (i >= m_items.size()) KESH_FAIL("get_blob: out of bounds (%u)", i);
  const storage_item& it = m_items[i];
  if (it.type != ST_BLOB && it.type != ST_SYMKEY) throw error("get_blob: type mismatch", 0);
  critical_section lock(&m_mutex);
  // The bytes are copied out before the lock is released, because the next read may overwrite the
  // buffer behind data.
  const unsigned char* data = item_data(i);
  return std::vector<unsigned char>(data, data + it.len);
}

// Builds and caches each certificate in the store to ask whether it is a root, so the first call
// costs a file read and a parse for those not cached yet.
std::vector<const certificate*> storage::roots() {
  std::vector<const certificate*> out;
  for (unsigned i = 0; i < m_items.size(); ++i) {
    if (m_items[i].type != ST_CERTIFICATE) continue;
    const certificate* c = int_item<certificate>(i);
    if (c->is_root()) out.push_back(c);
  }
  return out;
}

bool storage::is_trusted_root(fingerprint fp) {
  for (const certificate* c : roots()) {
    if (c->fp() == fp) return true;
  }
  return false;
}

// Looks the issuer up by name and then checks that it really signed c; either failure gives null.
// One item is held per subject, the one added last, so no other certificate of the same subject is
// tried.
const certificate* storage::issuer(const certificate& c) {
  const std::string issuer_name = c.issuer_name();
  const auto it = m_by_subject.find(issuer_name);
  if (it == m_by_subject.end()) {
    KESH_LOG(LOG_DEBUG, "issuer '%s' not found", issuer_name.c_str());
    return nullptr;
  }
  const certificate* candidate = int_item<certificate>(it->second);
  if (!candidate->has_signed(c)) {
    KESH_LOG(LOG_DEBUG, "Issuer '%s' found but verification fails?", issuer_name.c_str());
    return nullptr;
  }
  return candidate;
}

const certificate* storage::find_certificate(const fingerprint& fp) {
  const auto it = m_by_fp.find(fp);
  // The fingerprint map also holds private keys, under the fingerprint of their public key, hence
  // the check of the type.
  if (it == m_by_fp.end() || m_items[it->second].type != ST_CERTIFICATE) return nullptr;
  return int_item<certificate>(it->second);
}

std::vector<const policy*> storage::all_policies() {
  std::vector<const policy*> out;
  for (unsigned i = 0; i < m_items.size(); ++i) {
    if (m_items[i].type == ST_POLICY) out.push_back(cached<policy>(i));
  }
  return out;
}

std::vector<const policy*> storage::policies(const certificate* c) {
  std::vector<const policy*> out;
  for (const policy* p : all_policies()) {
    if (p->subject_fp() == c->fp()) out.push_back(p);
  }
  return out;
}

// Follows issuer names upwards and checks each signature. For a leaf, an intermediate and a root
// the result has three certificates, or leaf and intermediate with without_root. A self-signed c
// comes back alone in both cases, since that test is made first.
std::vector<certificate> storage::cert_chain(const certificate& c, bool without_root) {
  KESH_LOG(LOG_DEBUG, "Building trust chain for '%s'", c.short_name().c_str());
  // The first element is a certificate of its own, so presenting the chain to the TLS library never
  // changes a certificate that others share.
  std::vector<certificate> chain{certificate(c.as_bin())};
  for (unsigned depth = 0;; ++depth) {
    // Taken anew in each round: the reference points into the vector, and push_back may move its
    // elements.
    const certificate& a = chain.back();
    if (a.subject_name() == a.issuer_name()) {
      KESH_LOG(LOG_DEBUG, "A self signed certificate '%s' detected", a.short_name().c_str());
      return chain;
    }
    // Ends loops of certificates that name each other as issuer. At depth 16 the chain already
    // holds 17 certificates, and the last of them must be self-signed.
    if (depth >= 16) KESH_FAIL("trust chain from %s is too long", c.subject_name().c_str());
    const auto it = m_by_subject.find(a.issuer_name());
    if (it == m_by_subject.end()) KESH_FAIL("missing certificate '%s'", a.issuer_name().c_str());
    certificate issuer = get<certificate>(it->second);
    if (!issuer.has_signed(a))
      KESH_FAIL("trust chain from %s to %s is broken", a.subject_name().c_str(), issuer.subject_name().c_str());
    if (without_root && issuer.is_root()) return chain;
    // Each issuer is also attached to the first certificate, so that one carries the chain as well
    // as the returned vector.
    chain.front().chain_append(issuer);
    chain.push_back(issuer);
  }
}

// The span points at bytes held in m_symkeys, so it lasts until clear_cache wipes them. The whole
// identifier is the cache key: "disk" and "disk:0" name the same key but are cached separately.
kesh_gsl::span<unsigned char const> storage::get_symkey(const char* id_text) {
  const std::string id = id_text ? id_text : kDefaultSymkey;
  auto cached_key = m_symkeys.find(id);
  if (id == kDefaultSymkey) {
    KESH_LOG(LOG_DEBUG, "Use default symkey");
    if (cached_key == m_symkeys.end())
      cached_key = m_symkeys.emplace(id, std::vector<unsigned char>(32, settings::kDefaultSymkeyByte)).first;
  } else if (id == "generate") {
    // One random key is made on the first request, and later requests get the same one until the
    // cache is cleared.
    if (cached_key == m_symkeys.end()) {
      KESH_LOG(LOG_DEBUG, "Generate ephemeral symkey");
      std::vector<unsigned char> key(32);
      random::sysrand().fill(key);
      cached_key = m_symkeys.emplace(id, std::move(key)).first;
    }
  } else if (cached_key != m_symkeys.end()) {
    KESH_LOG(LOG_DEBUG, "Found symkey '%s' from cache (%s)", id.c_str(),
             sha256_text_of({cached_key->second.data(), cached_key->second.size()}).substr(0, 19).c_str());
    return {cached_key->second.data(), cached_key->second.size()};
  } else {
    KESH_LOG(LOG_DEBUG, "Gettting symkey '%s' from storage", id.c_str());
    std::string name;
    const int k = parse_symkeyname(id.c_str(), name);
    const auto entry = m_by_name.find(name);
    if (entry == m_by_name.end() || m_items[entry->second].type != ST_SYMKEY)
      KESH_FAIL("enckey '%s' is not present", name.c_str());
    std::vector<unsigned char> bytes = get_blob(entry->second);
    // The item is a row of 32-byte keys. With 96 bytes the numbers 0 to 2 are valid and 3 is
    // refused; -1 turns into 4294967295 and is refused too.
    if (unsigned(k) >= bytes.size() / 32) {
      secure_wipe(bytes.data(), unsigned(bytes.size()));
      KESH_FAIL("invalid key identifier '%s'", id.c_str());
    }
    // For number 2 this takes bytes 64 to 95.
    std::vector<unsigned char> key(bytes.begin() + 32 * k, bytes.begin() + 32 * k + 32);
    secure_wipe(bytes.data(), unsigned(bytes.size()));
    cached_key = m_symkeys.emplace(id, std::move(key)).first;
  }
  KESH_LOG(LOG_DEBUG, "symkey of len %u at %p", unsigned(cached_key->second.size()),
           static_cast<const void*>(cached_key->second.data()));
  return {cached_key->second.data(), cached_key->second.size()};
}

void storage::add_to_index(const std::string& name, storage_item& entry, const unsigned char* data, unsigned len) {
  // The item's number is fixed before it is appended, and the maps below refer to it. Each
  // duplicate check comes before the first map write of its case, so a refused item leaves the
  // maps unchanged.
  const unsigned n = unsigned(m_items.size());
  const std::string key = lookup_name(name, entry.type);  // refuses the types the index does not know
  switch (entry.type) {
    case ST_CERTIFICATE: {
      if (m_by_name.count(key)) KESH_FAIL("Duplicate certificate name '%s'", name.c_str());
      const certificate c(data, len);
      if (m_by_fp.count(c.fp())) KESH_FAIL("Duplicate certificate fp (%s)", c.fp().short_hex().c_str());
      m_by_fp[c.fp()] = n;
      m_by_name[key] = n;
      m_by_subject[c.subject_name()] = n;
      KESH_LOG(LOG_DEBUG, "Added %s: '%s' as %s", c.fp().short_hex().c_str(), c.short_name().c_str(), key.c_str());
      break;
    }
    case ST_SIGNING_REQUEST:
      if (m_by_name.count(key)) KESH_FAIL("Duplicate request name %s", name.c_str());
      m_by_name[key] = n;
      break;
    case ST_PRIVATE_KEY: {
      if (m_by_name.count(key)) KESH_FAIL("Duplicate key name '%s'", name.c_str());
      const pkey k(data, len);
      const fingerprint fp = k.pubkey_fp();
      if (m_by_fp.count(fp)) KESH_FAIL("Duplicate key fp (%s)", fp.short_hex().c_str());
      m_by_name[key] = n;
      m_by_fp[fp] = n;
      break;
    }
    case ST_POLICY:
      if (m_by_name.count(key)) KESH_FAIL("Duplicate policy '%s'", name.c_str());
      m_by_name[key] = n;
      break;
    case ST_SYMKEY:
      // A later key of the same name takes over the lookup without an error; the earlier item
      // stays in m_items.
      m_by_name[key] = n;
      break;
    case ST_SECMOD:
      m_by_name[key] = n;
      if (m_secmod != -1) KESH_LOG(LOG_WARNING, "This keystore has multiple security modules");
      m_secmod = int(n);
      break;
    default:
      break;  // lookup_name refused it
  }
  // An offset of -1 means that no file copy exists, so item_data will need these bytes from
  // memory.
  if (entry.offset == -1) m_memory[n].assign(data, data + len);
  m_items.push_back(entry);
  m_names.push_back(name);
  if (m_items.size() != m_names.size()) KESH_LOG(LOG_WARNING, "Keystore index out of sync");
}

void storage::add_default_root_ca() {
  storage_item entry{ST_CERTIFICATE, -1, kBuiltinRootSize};
  // Throws if the name is already indexed, so the index has to be empty of it before this call.
  add_to_index(kRootName, entry, kBuiltinRoot, kBuiltinRootSize);
  m_builtin_root = true;
}

void storage::add(const std::string& requested, const certificate& c) {
  // Adding a certificate that is already present, under whatever name, does nothing and is not an
  // error.
  const auto existing = m_by_fp.find(c.fp());
  if (existing != m_by_fp.end()) {
    KESH_LOG(LOG_DEBUG, "certificate '%s' already installed as '%s'", requested.c_str(),
             m_names[existing->second].c_str());
    return;
  }
  const std::string item_name = requested.empty() ? c.short_name() : requested;
  if (m_by_name.count(item_name + ".c")) {
    if (item_name == kRootName && m_builtin_root && security_mode() != SECMODE_ENFORCED)
      KESH_LOG(LOG_WARNING, "Replacing default root by '%s'", c.short_name().c_str());
    else
      KESH_FAIL("duplicate name '%s'", item_name.c_str());
  }
  critical_section lock(&m_mutex);
  const auto der = c.as_bin();
  storage_item entry{ST_CERTIFICATE, -1, unsigned(der.size())};
  // The write comes before the index, so a failed write leaves the index as it was. A null store
  // returns -1 here, which makes add_to_index keep the bytes in memory.
  entry.offset = int32_t(m_file->write_item(ST_CERTIFICATE, unsigned(der.size()), item_name, der.data()));
  add_to_index(item_name, entry, der.data(), unsigned(der.size()));
}

void storage::clear_cache() {
  KESH_LOG(LOG_DEBUG, "storage cache size is %u", unsigned(m_cache.size()));
  if (m_cache_locked) {
    KESH_LOG(LOG_DEBUG, "Storage is locked, leave cache dangling");
    // Pointers handed out stay valid until the keystore itself goes.
    for (auto& entry : m_cache) m_retired.push_back(std::move(entry.second));
    m_cache.clear();
    return;
  }
  m_cache.clear();
  for (auto& key : m_symkeys) secure_wipe(key.second.data(), unsigned(key.second.size()));
  m_symkeys.clear();
  KESH_LOG(LOG_DEBUG, "storage cache cleared");
}

void storage::clear_index() {
  m_items.clear();
  m_names.clear();
  m_by_name.clear();
  m_by_subject.clear();
  m_by_fp.clear();
  m_memory.clear();
  m_secmod = -1;
  m_builtin_root = false;
  // Needed together with the tables above, because cached objects are found by the item numbers
  // that have just become invalid.
  clear_cache();
}

void storage::set_null(bool on) {
  KESH_LOG(LOG_DEBUG, "%s: %s", "set_null", on ? "true" : "false");
  critical_section lock(&m_mutex);
  const bool was_null = m_file->is_null();
  m_file->set_null(on);
  if (on && !was_null) {
    // A null keystore trusts the built-in root alone; the file's items are not turned into it.
    clear_index();
    add_default_root_ca();
  } else if (on && was_null) {
    clear_index();
  } else if (!on && was_null) {
    // load opens whatever m_name holds at this point and derives the keys from it; init then fills
    // the emptied index from the first item on.
    m_file->load(m_name.c_str());
    clear_index();
    init();
  }
}

void storage::switch_filename(const char* name) {
  if (!name) KESH_FAIL("Invalid storage name (null)");
  KESH_LOG(LOG_DEBUG, "%s: %s", "switch_filename", name);
  if (!m_file->is_null()) set_null(true);
  // The name has to change between the two calls: the first drops the old items, and the second
  // loads the file that m_name then names.
  m_name = name;
  set_null(false);
}

std::string storage::backup_filename() const {
  std::string backup = m_name + ".backup";
  // A store on /flash0/ gets its backup directly under /flash1/, without its directories:
  // "/flash0/keystore/hwkeys.kdb" becomes "/flash1/hwkeys.kdb.backup". Others get it beside the
  // file. The suffix must match the one that init_mkeys strips, or the copy would derive different
  // keys.
  if (starts_with(backup, "/flash0/")) backup = "/flash1/" + sec_file_util::base_name(backup);
  KESH_LOG(LOG_DEBUG, "%s -> %s", m_name.c_str(), backup.c_str());
  return backup;
}

bool storage::good_backup_exists(const std::string& name) {
  const std::string backup = name.empty() ? backup_filename() : name;
  if (!lib::fs::file_exists(backup.c_str())) {
    KESH_LOG(LOG_DEBUG, "Backup file '%s' doesn't exist", backup.c_str());
    return false;
  }
  // A store only grows, as items are appended, so a backup smaller than the present file lacks
  // something and is refused. Equal size is accepted.
  if (lib::fs::file_exists(m_name.c_str()) &&
      lib::fs::file_size(backup.c_str()) < lib::fs::file_size(m_name.c_str()))
    return false;
  sec_file check(backup.c_str(), true);  // its header must verify
  return true;
}

bool storage::restore() {
  critical_section lock(&m_mutex);
  // While this is set, clear_index retires the cached objects, so pointers handed out earlier
  // survive the restore. The guard below resets it on each way out, exceptions included.
  m_cache_locked = true;
  struct unlock {
    bool& locked;
    ~unlock() { locked = false; }
  } unlock_cache{m_cache_locked};
  bool restored = false;
  const std::string backup = backup_filename();
  if (good_backup_exists(backup)) {
    // The whole backup is in memory before the current store is given up, so a failed read leaves
    // that store in place.
    const std::vector<unsigned char> bytes = readfile(backup.c_str());
    // The open file is let go before its bytes are replaced, then the copy is read afresh.
    m_file = std::make_unique<sec_file>("null", m_read_only);
    clear_index();
    // Must follow the release of the old file: closing that one may still write its header, which
    // would otherwise land on top of the restored bytes.
    writefile(m_name.c_str(), bytes);
    m_file = std::make_unique<sec_file>(m_name.c_str(), m_read_only);
    KESH_LOG(LOG_WARNING, "Restored keystore '%s' from '%s'", m_name.c_str(), backup.c_str());
    init();
    restored = true;
  } else {
    KESH_LOG(LOG_DEBUG, "There is no backup '%s'", backup.c_str());
  }
  return restored;
}

}  // namespace kesh
