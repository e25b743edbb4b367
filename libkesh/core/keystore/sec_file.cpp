/*
 * Keeps a keystore file of encrypted blocks, each followed by a MAC: one file header, then items
 * appended one after another. Opening derives the candidate keys, picks the pair whose MAC fits
 * the header and decrypts it; after that read_next walks the items in file order, read_data
 * fetches one by offset and write_item appends. They share the context's keys, plain header, read
 * cursor and header cache. Item offsets count from the start of the item area, not of the file.
 * Counts raised by write_item stay in memory until the store is closed.
 */
#include "kesh/sec_file.h"

#include <cstdio>
#include <cstring>

#include "common/endian/LittleEndian.h"
#include "core/fileapi.h"
#include "core/settings.h"
#include "kesh/crypto.h"
#include "kesh/error.h"
#include "kesh/key_area.h"
#include "kesh/library_state.h"
#include "kesh/util.h"

namespace kesh {
namespace {

using ctx_t = sec_file_context;
// Copied to the start of the header without its terminator: 23 bytes, so it ends just before the
// version at offset 24.
constexpr char kTag[] = "KESH:AES_256_CBC:SHA256";
constexpr uint32_t kVersion = 3;
constexpr char kBackup[] = ".backup";

std::vector<unsigned char> pbkdf2(const std::string& password, const unsigned char* salt, unsigned salt_len,
                                  unsigned iterations) {
  return crypto::pbkdf2(reinterpret_cast<const unsigned char*>(password.data()), password.size(), salt, salt_len,
                        iterations);
}

// Throws once close has cleared the handle, so a use after closing ends in an error and not in a
// null pointer.
lib::fs::file* handle(ctx_t& ctx) {
  if (!ctx.file) KESH_FAIL("Invalid file handle");
  return ctx.file;
}

// The buffer gets 16 bytes more than enc_size asks for and is then cut to the length that enc
// reports, so callers can take size() as the number of bytes to write.
std::vector<unsigned char> encrypt(std::vector<unsigned char>& key, const unsigned char* in, unsigned len) {
  std::vector<unsigned char> out(crypto::enc_size(len) + 16);
  unsigned n = 0;
  crypto::enc(key, in, len, out.data(), &n);
  out.resize(n);
  return out;
}

// The position goes into the MAC with the bytes: 0 for the file header, the offset within the item
// area for item blocks. A reader must pass eq_hmac_off the same number that was used for writing.
std::vector<unsigned char> mac_at(std::vector<unsigned char>& key, std::vector<unsigned char>& block, long at) {
  std::vector<unsigned char> mac(crypto::kMacSize);
  crypto::hmac_off_32(key, at, block, mac);
  return mac;
}

// The plain form of an item header.
void put_item_header(const ctx_t::item_hdr& h, unsigned char* out) {
  // Sixteen little-endian bytes, with fields at 0, 2, 4, 8 and 12. read_item_header decodes the
  // same offsets by hand, so the two must change together.
  cc::le::put16(out, h.type);
  cc::le::put16(out + 2, h.name_len);
  cc::le::put32(out + 4, h.data_len);
  cc::le::put32(out + 8, h.nd_len);
  cc::le::put32(out + 12, h.enc_len);
}

void wipe(std::vector<unsigned char>& v) {
  // Wiping has to come first: clear only sets the size to zero and leaves the bytes in the
  // allocation.
  secure_wipe(v.data(), unsigned(v.size()));
  v.clear();
}

}  // namespace

// ---- context ----

sec_file_context::~sec_file_context() { wipe_keys(); wipe(data); }

void sec_file_context::wipe_keys() {
  for (std::vector<unsigned char>* k : {&key, &hmac_key, &hw_key, &hw_hmac_key, &sw_key, &sw_hmac_key}) wipe(*k);
}

// The arguments may be references to the context's own derived keys, which wipe_keys empties, so
// both are copied first. Afterwards only the pair in use is left; choosing again needs a fresh
// init_mkeys.
void sec_file_context::use_keys(const std::vector<unsigned char>& enc, const std::vector<unsigned char>& mac) {
  std::vector<unsigned char> k = enc, m = mac;
  wipe_keys();
  key = std::move(k);
  hmac_key = std::move(m);
}

void sec_file_context::init(const char* file_name) {
  if (!file_name) KESH_FAIL("sec_file: invalid filename");
  name = file_name;
  base_name = sec_file_util::base_name(name);
  wipe_keys();
  // -1 means that no key set is chosen yet. sec_file_ops::init later puts 0 for the sw pair, 1 for
  // the hw pair or 2 for the zero pair.
  key_set = -1;
  next = 0;
  read_items = 0;
  cache.clear();
}

// The counts have no fields of their own: they are read from and written to the plain header,
// which write_file_hdr encrypts as it stands.
uint32_t sec_file_context::items() const { return cc::le::get32(header + 28); }
uint32_t sec_file_context::item_bytes() const { return cc::le::get32(header + 32); }
void sec_file_context::set_counts(uint32_t n, uint32_t bytes) {
  cc::le::put32(header + 28, n);
  cc::le::put32(header + 32, bytes);
}

// ---- file services ----

namespace sec_file_util {

std::string base_name(const std::string& name) {
  // A backslash counts only when the name has no slash at all: "/flash0/keystore/hwkeys.kdb" gives
  // "hwkeys.kdb", and so does "dir\hwkeys.kdb".
  size_t cut = name.rfind('/');
  if (cut == std::string::npos) cut = name.rfind('\\');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

void seek(ctx_t& ctx, long offset) {
  if (lib::fs::seek(handle(ctx), offset, SEEK_SET) != 0) KESH_FAIL("seek: cannot seek to %ld", offset);
}

// Leaves the file position at the end, so a caller that goes on to read must seek first. A failed
// seek gives -1, while a closed store throws.
long fsize(ctx_t& ctx) {
  if (lib::fs::seek(handle(ctx), 0, SEEK_END) != 0) return -1;
  return lib::fs::tell(ctx.file);
}

// Returns false only in read-only mode, when the file cannot be opened; the caller then turns the
// store into a null one. Failures in writable mode throw.
bool open(ctx_t& ctx) {
  const char* path = ctx.name.c_str();
  ctx.file = lib::fs::open(path, ctx.read_only ? "rb" : "rb+");
  if (!ctx.file && ctx.read_only) {
    KESH_LOG(LOG_DEBUG, "'%s' does not exist in read only mode, set keystore null", path);
    return false;
  }
  if (!ctx.file) {
    // Only a file that is not there is made: one that exists but cannot be opened keeps its content.
    if (lib::fs::file_exists(path)) KESH_FAIL("open: could not open '%s' with mode: rb+", path);
    KESH_LOG(LOG_DEBUG, "'%s' cannot be opened for reading, try to create", path);
    if (ctx.name.find('/') != std::string::npos) mkdir_for_path(path);
    ctx.file = lib::fs::open(path, "wb+");
    if (!ctx.file) KESH_FAIL("open: could not open '%s' with mode: wb+", path);
  }
  const long size = fsize(ctx);
  if (size < 0) {
    // The handle must be closed before throwing: when the sec_file constructor fails, its
    // destructor does not run, and the context's destructor wipes keys but closes no file.
    lib::fs::close(ctx.file);
    ctx.file = nullptr;
    KESH_FAIL("open: fs_ftell error");
  }
  KESH_LOG(LOG_DEBUG, "open: opened %s, size: %d", path, int(size));
  seek(ctx, 0);
  return true;
}

void flush(ctx_t& ctx) {
  if (ctx.read_only) {
    KESH_LOG(LOG_DEBUG, "No need to flush read-only keystore");
    return;
  }
  if (lib::fs::flush(handle(ctx)) != 0) KESH_FAIL("sec_file_util::flush: fs_fflush error");
}

// A second call finds the handle null and does nothing. The header goes out before the flush, so
// the new counts are pushed to the file together with whatever else is still buffered.
void close(ctx_t& ctx) {
  if (!ctx.file) return;
  // The header is written back only when items were added: a store that was only read stays as it was.
  if (!ctx.read_only && ctx.item_bytes() != 0 && ctx.dirty) sec_file::sec_file_ops::write_file_hdr(ctx);
  if (!ctx.read_only) flush(ctx);
  lib::fs::close(ctx.file);
  ctx.file = nullptr;
}

unsigned write(ctx_t& ctx, const std::vector<unsigned char>& data) {
  lib::fs::file* f = handle(ctx);
  if (ctx.read_only) {
    // Nothing reaches a read-only store, and the caller learns it.
    KESH_LOG(LOG_WARNING, "Trying to write %u bytes in RO keystore\n%s", unsigned(data.size()),
             hexd(data.data(), unsigned(data.size())).c_str());
    return 0;
  }
  const size_t n = data.empty() ? 0 : lib::fs::write(data.data(), data.size(), f);
  if (n != data.size()) KESH_FAIL("sec_file_util::write: fs_fwrite error");
  return unsigned(n);
}

// The vector's size on entry is the number of bytes wanted. It shrinks to what was read, so a
// short read shows as a smaller count and never as stale bytes at the end.
unsigned read(ctx_t& ctx, std::vector<unsigned char>& data) {
  lib::fs::file* f = handle(ctx);
  const size_t n = data.empty() ? 0 : lib::fs::read(data.data(), data.size(), f);
  data.resize(n);
  return unsigned(n);
}

// Derives both candidate pairs from ctx.base_name and built-in settings, before the file is looked
// at; sec_file_ops::init decides which one applies. The sw pair is the same for each store, and
// its MAC key is derived from its encryption key.
bool init_mkeys(ctx_t& ctx) {
  KESH_LOG(LOG_DEBUG, "init_mkeys");
  const std::vector<unsigned char> master(settings::kSoftMasterText,
                                          settings::kSoftMasterText + sizeof settings::kSoftMasterText - 1);
  ctx.sw_key = crypto::hmac(master, settings::kSoftLabel, sizeof settings::kSoftLabel - 1);
  ctx.sw_hmac_key = crypto::hmac(master, ctx.sw_key.data(), ctx.sw_key.size());
  // Both stored keys must match their hashes, although only the master key enters the derivation
  // below.
  if (has_master_key() && has_premaster_key()) {
    std::string base = ctx.base_name;
    KESH_LOG(LOG_INFO, "Using hard keys for '%s'", base.c_str());
    // A backup holds the same bytes as its original, so it needs the original's keys:
    // "hwkeys.kdb.backup" derives as "hwkeys.kdb".
    if (ends_with(base, kBackup)) {
      base = strip_suffix(base, kBackup);
      KESH_LOG(LOG_INFO, "Use '%s' to derive decryption key", base.c_str());
    }
    const auto* salt = reinterpret_cast<const unsigned char*>(kMasterKey);
    // The base name is part of the password. A file moved to another directory keeps its hard
    // keys, but one that is renamed no longer verifies with them. The two prefixes give separate
    // keys for encryption and MAC from the same salt.
    ctx.hw_key = pbkdf2(settings::kHardEncPrefix + base, salt, 32, settings::kHardKeyIterations);
    ctx.hw_hmac_key = pbkdf2(settings::kHardMacPrefix + base, salt, 32, settings::kHardKeyIterations);
    ctx.hard_keys = true;
  } else {
    ctx.hw_key.assign(32, 0);
    ctx.hw_hmac_key.assign(32, 0);
    ctx.hard_keys = false;
  }
  KESH_LOG(LOG_INFO, "Using keystore %s", ctx.base_name.c_str());
  return ctx.hard_keys;
}

}  // namespace sec_file_util

// ---- container ----

sec_file::sec_file(const char* name, bool read_only) : m_ctx(std::make_unique<sec_file_context>()) {
  KESH_LOG(LOG_DEBUG, "%s: %s", "sec_file", name ? name : "null");
  // Must precede the strcmp below, because init is what refuses a null name.
  m_ctx->init(name);
  m_ctx->read_only = read_only;
  // The name "null" stands for a store without a file. No keys are derived, read_next reports the
  // end at once, read_data returns null and write_item returns -1.
  if (std::strcmp(name, "null") == 0) {
    m_null = true;
    return;
  }
  open_file(name);
}

sec_file::~sec_file() {
  if (m_null) return;
  // close may write the header and can throw; an exception leaving a destructor would end the
  // program, so it is only logged.
  try {
    sec_file_util::close(*m_ctx);
  } catch (const std::exception& e) {
    KESH_LOG(LOG_ERROR, "sec_file: closing '%s' failed: %s", m_ctx->name.c_str(), e.what());
  }
}

void sec_file::open_file(const char* name) {
  (void)name;
  // Uses the base name that the context's init has set, so that init must have run. The keys have
  // to exist before sec_file_ops::init tries them on the header.
  sec_file_util::init_mkeys(*m_ctx);
  if (!sec_file_util::open(*m_ctx)) {
    KESH_LOG(LOG_DEBUG, "Read-only keystore does not exist, set null");
    m_null = true;
    return;
  }
  m_null = false;
  sec_file_ops::init(*this);
}

void sec_file::load(const char* name) {
  KESH_LOG(LOG_INFO, "load");
  // Closing comes first because it may still have to write the old file's counts under the old
  // name's keys, which the context's init then wipes.
  sec_file_util::close(*m_ctx);
  const bool read_only = m_ctx->read_only;
  m_ctx->init(name);
  m_ctx->read_only = read_only;
  open_file(name);
}

void sec_file::sec_file_ops::init(sec_file& f) {
  ctx_t& ctx = *f.m_ctx;
  // Zero counts and a cleared dirty flag make the close calls on the failure paths below skip the
  // header write, so a file that cannot be read is not overwritten.
  ctx.set_counts(0, 0);
  ctx.cache.clear();
  ctx.dirty = false;
  ctx.read_items = 0;
  const long size = sec_file_util::fsize(ctx);
  // A file shorter than the header area is treated as new: it gets a fresh header under the hard
  // keys if there are any, else under the soft ones.
  if (size < long(ctx_t::kItemsAt)) {
    std::memset(ctx.header, 0, sizeof ctx.header);
    std::memcpy(ctx.header, kTag, sizeof kTag - 1);
    cc::le::put32(ctx.header + 24, kVersion);
    ctx.key_set = ctx.hard_keys ? 1 : 0;
    ctx.use_keys(ctx.hard_keys ? ctx.hw_key : ctx.sw_key, ctx.hard_keys ? ctx.hw_hmac_key : ctx.sw_hmac_key);
    if (ctx.read_only) return;  // reported only: nothing is written to a read-only store
    write_file_hdr(ctx);
    sec_file_util::flush(ctx);
    return;
  }
  sec_file_util::seek(ctx, 0);
  std::vector<unsigned char> block(ctx_t::kHeaderBlock), mac(ctx_t::kHeaderMac);
  if (sec_file_util::read(ctx, block) != ctx_t::kHeaderBlock || sec_file_util::read(ctx, mac) != ctx_t::kHeaderMac) {
    sec_file_util::close(ctx);
    KESH_FAIL("sec_file::read_file_hdr error: failed to read header block");
  }
  std::vector<unsigned char> zero(32, 0);
  // The sets by reference: no copy of a derived key is left behind.
  struct candidate {
    int set;
    std::vector<unsigned char>& key;
    std::vector<unsigned char>& hmac_key;
  } sets[] = {{0, ctx.sw_key, ctx.sw_hmac_key}, {2, zero, zero}, {1, ctx.hw_key, ctx.hw_hmac_key}};
  const candidate* chosen = nullptr;
  // The sets are tried in the order soft, zero, hard, and the first whose MAC key verifies the
  // header block wins. In enforced mode without a master key no candidate is left, so opening an
  // existing file fails.
  for (const candidate& c : sets) {
    // In the enforced mode only the device's own keys make a keystore: the other sets are known to all.
    if (security_mode() == SECMODE_ENFORCED && c.set != 1) continue;
    if (c.set == 1 && !ctx.hard_keys) continue;  // zero keys stand in for a missing master key
    if (crypto::eq_hmac_off(c.hmac_key, 0, mac, block)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) {
    ctx.wipe_keys();
    sec_file_util::close(ctx);
    KESH_FAIL("sec_file::read_file_hdr: secstor corrupted: HMAC block check failed: wrong key, or file corrupted");
  }
  ctx.key_set = chosen->set;
  // From here on hard_keys describes the file and not the device: a file sealed with the soft keys
  // stays on them even where a master key is present.
  ctx.hard_keys = chosen->set == 1;
  // chosen points at keys inside the context, and use_keys empties those after copying. Its key
  // references must not be used after this call.
  ctx.use_keys(chosen->key, chosen->hmac_key);
  unsigned char plain[ctx_t::kHeaderBlock];
  unsigned n = 0;
  // A throw from dec becomes a length of 0, so a refused decryption and a wrong length share the
  // one path that closes the file.
  try {
    crypto::dec(ctx.key, block.data(), unsigned(block.size()), plain, &n);
  } catch (const error&) {
    n = 0;
  }
  if (n != ctx_t::kFileHeader) {
    sec_file_util::close(ctx);
    KESH_FAIL("sec_file::read_file_hdr: failed to decrypt header block");
  }
  std::memcpy(ctx.header, plain, ctx_t::kFileHeader);
  KESH_LOG(LOG_DEBUG, "read_file_hdr: ver: %d, items: %d, item bytes: %d", int(cc::le::get32(ctx.header + 24)),
           int(ctx.items()), int(ctx.item_bytes()));
  sec_file_util::seek(ctx, ctx_t::kItemsAt);
}

void sec_file::sec_file_ops::write_file_hdr(ctx_t& ctx) {
  // Overwrites in place. The plain header has a fixed length, so its encrypted block does too, and
  // the items behind it do not move.
  sec_file_util::seek(ctx, 0);
  std::vector<unsigned char> block = encrypt(ctx.key, ctx.header, ctx_t::kFileHeader);
  if (lib::fs::write(block.data(), block.size(), handle(ctx)) != block.size()) {
    sec_file_util::close(ctx);
    KESH_FAIL("sec_file::write_file_hdr: fs_fwrite error");
  }
  sec_file_util::write(ctx, mac_at(ctx.hmac_key, block, 0));
}

// Returns the size of a header with its MAC, 0 at the end of the file, and throws on damage. A
// cached header skips the checks below: the cache is filled only by read_next after an item has
// verified and by write_item for its own items.
unsigned sec_file::sec_file_ops::read_item_header(ctx_t& ctx, long r, ctx_t::item_hdr& h) {
  const auto cached = ctx.cache.find(r);
  if (cached != ctx.cache.end()) {
    h = cached->second.first;
    return cached->second.second;
  }
  // The size is taken before the seek, since fsize moves the file position.
  const long size = sec_file_util::fsize(ctx);
  sec_file_util::seek(ctx, ctx_t::kItemsAt + r);
  // An item header carries just 8 bytes of MAC, as write_item cuts it to that length.
  std::vector<unsigned char> block(ctx_t::kItemHeaderBlock), mac(8);
  const unsigned got = sec_file_util::read(ctx, block);
  if (got == 0) return 0;
  if (got != ctx_t::kItemHeaderBlock) KESH_FAIL("sec_file::read_item_header: failed to read block");
  if (sec_file_util::read(ctx, mac) != mac.size()) KESH_FAIL("sec_file::write_item_data: HMAC read error");
  if (!crypto::eq_hmac_off(ctx.hmac_key, r, mac, block))
    KESH_FAIL(
        "sec_file::read_item_header: secure storage corrupted: HMAC block check failed: wrong key, or file corrupted");
  unsigned char plain[ctx_t::kItemHeaderBlock];
  unsigned n = 0;
  crypto::dec(ctx.key, block.data(), unsigned(block.size()), plain, &n);
  if (n != 16) KESH_FAIL("sec_file::read_item_header: failed to decrypt block");
  h.type = cc::le::get16(plain);
  h.name_len = cc::le::get16(plain + 2);
  h.data_len = cc::le::get32(plain + 4);
  h.nd_len = cc::le::get32(plain + 8);
  h.enc_len = cc::le::get32(plain + 12);
  // Lengths from the file must agree with each other and fit the file before anything is read.
  const unsigned long long nd = static_cast<unsigned long long>(h.name_len) + h.data_len;
  const unsigned long long end = ctx_t::kItemsAt + static_cast<unsigned long long>(r) + ctx_t::kItemHeaderSize +
                                 h.enc_len + crypto::kMacSize;
  // These checks come before read_item_data allocates enc_len bytes, so the allocation is bounded
  // by the size of the file.
  if (h.name_len > ctx_t::kMaxName || nd != h.nd_len || h.enc_len != (h.nd_len & ~15u) + 32 ||
      end > static_cast<unsigned long long>(size))
    KESH_FAIL("sec_file::read_item_header: item header at %ld does not fit the file", r);
  return ctx_t::kItemHeaderSize;
}

// Needs a header that read_item_header has accepted, because name_len is used below without
// another check. The position is that of the body, just after the item header, and goes into the
// MAC as well.
unsigned sec_file::sec_file_ops::read_item_data(ctx_t& ctx, const ctx_t::item_hdr& h, std::string& name, long at,
                                               std::vector<unsigned char>& data) {
  sec_file_util::seek(ctx, ctx_t::kItemsAt + at);
  std::vector<unsigned char> block(h.enc_len), mac(crypto::kMacSize);
  const unsigned got = sec_file_util::read(ctx, block);
  if (got == 0 && h.enc_len != 0) return 0;
  if (got != h.enc_len) KESH_FAIL("sec_file::read_item_data: failed to read block");
  if (sec_file_util::read(ctx, mac) != mac.size() || !crypto::eq_hmac_off(ctx.hmac_key, at, mac, block))
    KESH_FAIL(
        "sec_file::read_item_data: secstor corrupted: HMAC block check failed: wrong key, or file corrupted");
  std::vector<unsigned char> plain(block.size());
  unsigned n = 0;
  crypto::dec(ctx.key, block.data(), unsigned(block.size()), plain.data(), &n);
  if (n != h.nd_len)
    KESH_FAIL("sec_file::read_item_data: failed to read data, len: %u, ih->nd_len: %u, broken keystore?", n,
              unsigned(h.nd_len));
  name.assign(reinterpret_cast<const char*>(plain.data()), h.name_len);
  // The plain bytes are the name followed directly by the data. With name_len 7 and nd_len 107 the
  // first 7 bytes become the name and the other 100 the data.
  data.assign(plain.begin() + h.name_len, plain.begin() + n);
  secure_wipe(plain.data(), unsigned(plain.size()));
  return h.enc_len + crypto::kMacSize;
}

// Steps through the file once, from ctx.next. False means a proper end or a null store; damage and
// missing items throw.
bool sec_file::read_next(unsigned char& type, int& data_len, std::string& name, long& offset,
                         std::vector<unsigned char>& data) {
  if (m_null) return false;
  ctx_t& ctx = *m_ctx;
  const long r = ctx.next;
  ctx_t::item_hdr h;
  if (sec_file_ops::read_item_header(ctx, r, h) == 0 ||
      sec_file_ops::read_item_data(ctx, h, name, r + ctx_t::kItemHeaderSize, data) == 0) {
    // The header's counts are under its MAC: a file that ends before them has lost items.
    if (ctx.read_items < ctx.items() || static_cast<unsigned long>(r) < ctx.item_bytes())
      KESH_FAIL("sec_file::read_next: '%s' ends after %u items in %ld bytes, its header names %u in %u",
                ctx.name.c_str(), unsigned(ctx.read_items), r, unsigned(ctx.items()), unsigned(ctx.item_bytes()));
    return false;
  }
  type = static_cast<unsigned char>(h.type);
  data_len = int(data.size());
  offset = r;
  ctx.cache[r] = {h, ctx_t::kItemHeaderSize};
  // Moves the cursor past header, body and MAC. If the file header names 3 items in 904 bytes, the
  // third must leave the cursor at 904, while a fourth is accepted without that comparison.
  ctx.next = r + ctx_t::kItemHeaderSize + long(h.enc_len) + long(crypto::kMacSize);
  // Items after the counted ones were appended since the header was written (a power cut before the
  // close); the counted ones must end where the header says.
  if (++ctx.read_items == ctx.items() && static_cast<unsigned long>(ctx.next) != ctx.item_bytes())
    KESH_FAIL("sec_file::read_next: the %u items of '%s' end at %ld, its header names %u bytes",
              unsigned(ctx.items()), ctx.name.c_str(), ctx.next, unsigned(ctx.item_bytes()));
  return true;
}

// The result points into the context's one data buffer and holds until the next read_data on this
// store. The length argument is ignored, as the item's own header decides.
const unsigned char* sec_file::read_data(long r, unsigned /*length*/) {
  if (m_null) return nullptr;
  if (r == -1) KESH_FAIL("read at offset -1");
  ctx_t::item_hdr h;
  if (sec_file_ops::read_item_header(*m_ctx, r, h) == 0) KESH_FAIL("read_data: read_item_header error");
  std::string name;
  if (sec_file_ops::read_item_data(*m_ctx, h, name, r + ctx_t::kItemHeaderSize, m_ctx->data) == 0)
    KESH_FAIL("read_data: read_item_data error");
  return m_ctx->data.data();
}

long sec_file::write_item(st_item_type type, unsigned data_len, const std::string& name, const unsigned char* data) {
  if (m_null) return -1;
  if (name.size() > ctx_t::kMaxName)
    KESH_FAIL("write_item: too long name (size: %d, start chars: %s)", int(name.size()), name.substr(0, 20).c_str());
  ctx_t& ctx = *m_ctx;
  const long e = sec_file_util::fsize(ctx);
  if (e < long(ctx_t::kItemsAt)) KESH_FAIL("write_item: keystore has no header");
  // This offset is what read_data takes later, and it is returned to the caller. The first item of
  // a store gets 0.
  const long r = e - long(ctx_t::kItemsAt);
  ctx_t::item_hdr h;
  h.type = type;
  h.name_len = uint16_t(name.size());
  h.data_len = data_len;
  h.nd_len = uint32_t(name.size()) + data_len;
  // Worked out ahead because it is stored in the header, which is written before the body. A
  // 7-byte name with 100 bytes of data gives nd_len 107, so 96 + 32 = 128; the reader recomputes
  // this and refuses any other value.
  h.enc_len = (h.nd_len & ~15u) + 32;
  unsigned char plain_header[16];
  put_item_header(h, plain_header);
  std::vector<unsigned char> header_block = encrypt(ctx.key, plain_header, sizeof plain_header);
  sec_file_util::seek(ctx, e);
  // For a read-only store write returns 0, and this comparison turns that into an exception before
  // any count has changed.
  if (sec_file_util::write(ctx, header_block) != header_block.size()) KESH_FAIL("write_item_header: fs_fwrite error");
  std::vector<unsigned char> header_mac = mac_at(ctx.hmac_key, header_block, r);
  header_mac.resize(8);
  if (sec_file_util::write(ctx, header_mac) != 8) KESH_FAIL("write_item_header: fs_fwrite error");
  std::vector<unsigned char> nd(name.begin(), name.end());
  if (data_len) nd.insert(nd.end(), data, data + data_len);
  std::vector<unsigned char> body = encrypt(ctx.key, nd.data(), unsigned(nd.size()));
  secure_wipe(nd.data(), unsigned(nd.size()));
  if (sec_file_util::write(ctx, body) != body.size()) KESH_FAIL("write_item_data: write error");
  if (sec_file_util::write(ctx, mac_at(ctx.hmac_key, body, r + long(ctx_t::kItemHeaderSize))) != crypto::kMacSize)
    KESH_FAIL("write_item_data: write error");
  // The item is on the medium before the counts that name it.
  sec_file_util::flush(ctx);
  const uint32_t written = uint32_t(header_block.size() + 8 + body.size() + crypto::kMacSize);
  // Reached only after all four blocks are written and flushed, so a failed write leaves the
  // counts and the dirty flag as they were.
  ctx.set_counts(ctx.items() + 1, ctx.item_bytes() + written);
  ctx.dirty = true;
  ctx.cache[r] = {h, ctx_t::kItemHeaderSize};
  KESH_LOG(LOG_DEBUG, "written %lu bytes, file size: %lu (offset: %lu, all item bytes written: %lu)",
           static_cast<unsigned long>(written), static_cast<unsigned long>(e + long(written)),
           static_cast<unsigned long>(r), static_cast<unsigned long>(ctx.item_bytes()));
  return r;
}

}  // namespace kesh
