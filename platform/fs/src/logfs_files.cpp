// The log-structured flash file system of the kit (layout and rules in logfs.h).
#include "xfs/logfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace xfs {
namespace {

constexpr uint32_t kBlockMagic = 0x42534658;  // "XFSB"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kBlockHdr = 32;
constexpr uint32_t kRecHdr = 16;
constexpr uint32_t kRecMagic = 0xA5C30000;
constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kDataHdr = 8;  // ino, offset in the file
// Bytes a data extent costs on the medium beyond its data, for the space budget.
constexpr uint32_t kExtentCost = kRecHdr + kDataHdr + 3;

enum RecType : uint8_t { kData = 1, kInode = 2, kDelete = 3, kRetire = 4 };

uint32_t crc(const void *p, size_t n) {
  return uint32_t(crc32(0L, static_cast<const Bytef *>(p), uInt(n)));
}
uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }
void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Lays e over ext: what it covers now reads from e.
void overlay(std::vector<Extent> &ext, const Extent &e) {
  std::vector<Extent> out;
  out.reserve(ext.size() + 2);
  const uint64_t eEnd = uint64_t(e.off) + e.len;
  bool placed = false;
  for (const Extent &x : ext) {
    const uint64_t xEnd = uint64_t(x.off) + x.len;
    if (!placed && x.off >= e.off) {
      out.push_back(e);
      placed = true;
    }
    if (xEnd <= e.off || x.off >= eEnd) {
      if (!placed && x.off >= eEnd) {
        out.push_back(e);
        placed = true;
      }
      out.push_back(x);
      continue;
    }
    if (x.off < e.off) {
      out.push_back({x.off, e.off - x.off, x.addr});
      if (!placed) {
        out.push_back(e);
        placed = true;
      }
    }
    if (xEnd > eEnd) {
      uint32_t cut = uint32_t(eEnd - x.off);
      out.push_back({uint32_t(eEnd), x.len - cut, x.addr == LogFs::kHole ? x.addr : x.addr + cut});
    }
  }
  if (!placed) out.push_back(e);
  ext.swap(out);
}

}  // namespace

LogFs::LogFs(BlockDevice &dev) : dev_(dev), bs_(dev.blockSize()), nb_(dev.blockCount()) {
  chunk_ = std::min<uint32_t>(kChunk, ((bs_ - kBlockHdr) / 4) & ~3u);
}

LogFs::~LogFs() = default;

void LogFs::reset() {
  mounted_ = false;
  inodes_.clear();
  files_.clear();
  blocks_.assign(nb_, Block{});
  eraseCount_.assign(nb_, 0);
  formatOf_.assign(nb_, 0);
  formatSeq_ = 0;
  pendingErase_.clear();
  head_ = kNone;
  headPos_ = 0;
  nextSeq_ = 1;
  nextIno_ = 2;
}

LogFs::Inode *LogFs::node(uint32_t ino) {
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : &it->second;
}

uint32_t LogFs::freeBlocks() const {
  uint32_t n = 0;
  for (const Block &b : blocks_) n += b.state != BlockState::Used;
  return n;
}

uint64_t LogFs::liveBytes() const {
  uint64_t live = 0;
  for (const auto &kv : inodes_) {
    const Inode &n = kv.second;
    if (n.onFlash) live += n.recBytes;
    for (const Extent &e : n.ext) live += e.addr == kHole ? 0 : e.len + kExtentCost;
  }
  for (const File &f : files_) {
    if (!(f.flags_ & kWrite)) continue;
    live += f.buf_.size() + kRecHdr + kDataHdr;
    for (const Extent &e : f.ext_) live += e.addr == kHole ? 0 : e.len + kExtentCost;
    live += kRecHdr + 24 + f.ext_.size() * 12;  // the inode record its commit will write
  }
  return live;
}

uint64_t LogFs::budgetBytes() const {
  if (nb_ <= kReserveBlocks + 1) return 0;
  // A record never spans blocks; data fills a block up to a small rest.
  return uint64_t(nb_ - kReserveBlocks - 1) * (bs_ - kBlockHdr - 512);
}

int LogFs::format() {
  if (readOnly_) return -XFS_EROFS;
  if (nb_ < kMinBlocks || bs_ < 4096) return -XFS_EINVAL;
  std::vector<uint32_t> counts(nb_, 0);
  uint32_t maxSeq = 0;
  for (uint32_t b = 0; b < nb_; ++b) {
    uint8_t h[kBlockHdr];
    if (dev_.read(b * bs_, h, sizeof h) == 0 && get32(h) == kBlockMagic &&
        get32(h + 28) == crc(h, 28)) {
      counts[b] = get32(h + 12);
      maxSeq = std::max(maxSeq, get32(h + 8));
    }
  }
  // The new volume's first block is one the old volume does not use, and it outranks every old
  // block: a cut in the format leaves the old volume whole or an empty new one, never a mix.
  uint32_t first = 0;
  if (mount() == 0)
    for (uint32_t b = 0; b < nb_; ++b)
      if (blocks_[b].state != BlockState::Used && !pendingErasing(b)) {
        first = b;
        break;
      }
  reset();
  eraseCount_ = counts;
  nextSeq_ = maxSeq + 1;
  formatSeq_ = nextSeq_;
  if (dev_.erase(first) != 0) return reset(), -XFS_EIO;
  ++eraseCount_[first];
  blocks_[first].state = BlockState::Free;
  int r = startBlock(first);
  for (uint32_t b = 0; r == 0 && b < nb_; ++b) {
    if (b == first) continue;
    if (dev_.erase(b) != 0) r = -XFS_EIO;
    ++eraseCount_[b];
  }
  reset();
  return r;
}

int LogFs::scanBlock(uint32_t b, std::vector<std::pair<uint8_t, std::vector<uint8_t>>> *meta,
                     uint32_t *end, bool *clean) {
  uint32_t pos = kBlockHdr;
  *clean = true;
  while (pos + kRecHdr <= bs_) {
    uint8_t h[kRecHdr];
    if (dev_.read(b * bs_ + pos, h, sizeof h) != 0) return -XFS_EIO;
    const uint32_t tag = get32(h), len = get32(h + 4);
    if (tag == 0xFFFFFFFF && len == 0xFFFFFFFF && get32(h + 8) == 0xFFFFFFFF &&
        get32(h + 12) == 0xFFFFFFFF)
      break;
    if (get32(h + 12) != crc(h, 12) || (tag & 0xFFFF0000) != kRecMagic ||
        len > bs_ - pos - kRecHdr) {
      *clean = false;
      break;
    }
    const uint8_t type = uint8_t(tag);
    if (type != kData) {
      std::vector<uint8_t> p(len);
      if (len && dev_.read(b * bs_ + pos + kRecHdr, p.data(), len) != 0) return -XFS_EIO;
      if (crc(p.data(), len) != get32(h + 8)) {
        *clean = false;
        break;
      }
      meta->emplace_back(type, std::move(p));
    }
    pos += kRecHdr + align4(len);
  }
  *end = pos;
  return 0;
}

std::vector<uint8_t> LogFs::inodePayload(const Inode &n, uint32_t size,
                                         const std::vector<Extent> &ext) const {
  std::vector<uint8_t> p;
  p.reserve(24 + n.name.size() + ext.size() * 12);
  put32(p, n.ino);
  put32(p, n.parent);
  put32(p, n.mode);
  put32(p, size);
  put32(p, uint32_t(ext.size()));
  put32(p, uint32_t(n.name.size()));
  p.insert(p.end(), n.name.begin(), n.name.end());
  while (p.size() % 4) p.push_back(0);
  for (const Extent &e : ext) {
    put32(p, e.off);
    put32(p, e.len);
    put32(p, e.addr);
  }
  return p;
}

bool LogFs::parseInode(const std::vector<uint8_t> &p, Inode *n) const {
  if (p.size() < 24) return false;
  const uint8_t *d = p.data();
  n->ino = get32(d);
  n->parent = get32(d + 4);
  n->mode = get32(d + 8);
  n->size = get32(d + 12);
  const uint32_t count = get32(d + 16), nameLen = get32(d + 20);
  if (n->ino <= kRootIno || n->parent < kRootIno || nameLen == 0 || nameLen > XFS_NAME_MAX)
    return false;
  const uint32_t t = n->mode & XFS_S_IFMT;
  if (t != XFS_S_IFDIR && t != XFS_S_IFREG) return false;
  const uint64_t extAt = 24 + align4(nameLen);
  if (uint64_t(count) * 12 + extAt != p.size()) return false;
  n->name.assign(reinterpret_cast<const char *>(d + 24), nameLen);
  if (n->name.find('/') != std::string::npos || n->name.find('\0') != std::string::npos ||
      n->name == "." || n->name == "..")
    return false;
  if (t == XFS_S_IFDIR && (count || n->size)) return false;
  n->ext.clear();
  n->ext.reserve(count);
  uint64_t prevEnd = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = d + extAt + i * 12;
    Extent x{get32(e), get32(e + 4), get32(e + 8)};
    const uint64_t xEnd = uint64_t(x.off) + x.len;
    if (x.len == 0 || x.len > chunk_ || x.off < prevEnd || xEnd > n->size) return false;
    if (x.addr != kHole && uint64_t(x.addr) + x.len > uint64_t(nb_) * bs_) return false;
    prevEnd = xEnd;
    n->ext.push_back(x);
  }
  return true;
}

int LogFs::mount() {
  reset();
  if (nb_ < kMinBlocks || bs_ < 4096) return -XFS_EINVAL;
  std::vector<uint32_t> order;
  uint32_t maxCount = 0;
  for (uint32_t b = 0; b < nb_; ++b) {
    uint8_t h[kBlockHdr];
    if (dev_.read(b * bs_, h, sizeof h) != 0) return -XFS_EIO;
    if (get32(h) != kBlockMagic || get32(h + 28) != crc(h, 28) || get32(h + 4) != kVersion ||
        get32(h + 16) != bs_ || get32(h + 20) != nb_)
      continue;
    blocks_[b] = {BlockState::Used, get32(h + 8)};
    eraseCount_[b] = get32(h + 12);
    formatOf_[b] = get32(h + 24);
    maxCount = std::max(maxCount, eraseCount_[b]);
    order.push_back(b);
  }
  if (order.empty()) return -XFS_EINVAL;
  // Blocks older than the newest block's format belong to a volume that was formatted away.
  const uint32_t newest = *std::max_element(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return blocks_[a].seq < blocks_[b].seq;
  });
  formatSeq_ = formatOf_[newest];
  order.erase(std::remove_if(order.begin(), order.end(),
                             [&](uint32_t b) {
                               if (blocks_[b].seq >= formatSeq_) return false;
                               blocks_[b].state = BlockState::Dirty;
                               return true;
                             }),
              order.end());
  // A block whose header did not survive lost its count; count it as worn as the worst.
  for (uint32_t b = 0; b < nb_; ++b)
    if (blocks_[b].state != BlockState::Used) eraseCount_[b] = maxCount;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return blocks_[a].seq < blocks_[b].seq; });

  struct Scanned {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> meta;
    uint32_t end = 0;
    bool clean = true;
  };
  std::vector<Scanned> scans(order.size());
  std::set<std::pair<uint32_t, uint32_t>> retired;
  for (size_t i = 0; i < order.size(); ++i) {
    if (int r = scanBlock(order[i], &scans[i].meta, &scans[i].end, &scans[i].clean)) {
      reset();
      return r;
    }
    for (auto &m : scans[i].meta)
      if (m.first == kRetire && m.second.size() == 8)
        retired.emplace(get32(m.second.data()), get32(m.second.data() + 4));
  }
  size_t last = SIZE_MAX;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t b = order[i];
    nextSeq_ = std::max(nextSeq_, blocks_[b].seq + 1);
    if (retired.count({b, blocks_[b].seq})) {
      blocks_[b].state = BlockState::Dirty;
      pendingErase_.push_back(b);
      continue;
    }
    last = i;
    for (auto &m : scans[i].meta) {
      if (m.first == kInode) {
        Inode n;
        if (!parseInode(m.second, &n)) continue;
        n.recBlock = b;
        n.recBytes = kRecHdr + align4(uint32_t(m.second.size()));
        n.onFlash = true;
        nextIno_ = std::max(nextIno_, n.ino + 1);
        inodes_[n.ino] = std::move(n);
      } else if (m.first == kDelete && m.second.size() == 4) {
        inodes_.erase(get32(m.second.data()));
      }
    }
  }
  if (last == SIZE_MAX) {
    reset();
    return -XFS_EINVAL;
  }
  // Appends go on in the newest block only when nothing half-written lies behind its last record.
  const uint32_t hb = order[last];
  if (scans[last].clean) {
    std::vector<uint8_t> rest(bs_ - scans[last].end);
    if (!rest.empty() && dev_.read(hb * bs_ + scans[last].end, rest.data(), uint32_t(rest.size())))
      return reset(), -XFS_EIO;
    if (std::all_of(rest.begin(), rest.end(), [](uint8_t c) { return c == 0xFF; })) {
      head_ = hb;
      headPos_ = scans[last].end;
    }
  }

  Inode root;
  root.ino = kRootIno;
  root.mode = XFS_S_IFDIR | 0777;
  inodes_[kRootIno] = root;
  // Data in a block that is no longer part of the log reads as zeros rather than as stale bytes.
  for (auto &kv : inodes_)
    for (Extent &e : kv.second.ext)
      if (e.addr != kHole && blocks_[e.addr / bs_].state != BlockState::Used) e.addr = kHole;
  // Attach every entry to its folder; entries whose folder is gone are dropped.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = inodes_.begin(); it != inodes_.end();) {
      if (it->first == kRootIno) {
        ++it;
        continue;
      }
      auto p = inodes_.find(it->second.parent);
      if (p == inodes_.end() || !p->second.isDir() || p->first == it->first) {
        it = inodes_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  for (auto &kv : inodes_) kv.second.children.clear();
  for (auto &kv : inodes_) {
    if (kv.first == kRootIno) continue;
    auto &siblings = inodes_[kv.second.parent].children;
    siblings[kv.second.name] = std::max(siblings[kv.second.name], kv.first);
  }
  // A name given twice in one folder (never written so) keeps its newest entry.
  for (auto it = inodes_.begin(); it != inodes_.end();) {
    if (it->first != kRootIno && inodes_[it->second.parent].children[it->second.name] != it->first)
      it = inodes_.erase(it);
    else
      ++it;
  }
  mounted_ = true;
  return 0;
}

void LogFs::unmount() {
  sync();
  reset();
}

int LogFs::newHead(bool forGc, uint32_t need, bool meta) {
  if (!forGc && !inGc_) {
    // Metadata may go one block beyond the data budget, so that a file can still be closed and
    // a full volume emptied.
    if (liveBytes() > budgetBytes() + (meta ? bs_ - kBlockHdr : 0)) return -XFS_ENOSPC;
    for (uint32_t guard = 0; freeBlocks() <= kReserveBlocks; ++guard) {
      if (guard > 2 * nb_) return -XFS_ENOSPC;
      if (int r = collectTail()) return r;
    }
    // Moving live records opened a new block; fill it before taking another.
    if (head_ != kNone && need && headPos_ + need <= bs_) return 0;
  }
  uint32_t pick = kNone;
  for (uint32_t b = 0; b < nb_; ++b)
    if (blocks_[b].state != BlockState::Used && b != head_ &&
        (pick == kNone || eraseCount_[b] < eraseCount_[pick] ||
         (eraseCount_[b] == eraseCount_[pick] && blocks_[b].state == BlockState::Free &&
          blocks_[pick].state != BlockState::Free)))
      pick = b;
  if (pick == kNone) return -XFS_ENOSPC;
  return startBlock(pick);
}

int LogFs::startBlock(uint32_t pick) {
  head_ = kNone;
  // A block not known to be erased is read first: reading costs far less than an erase, and a
  // volume is often mounted right after it was formatted.
  if (blocks_[pick].state == BlockState::Dirty && !pendingErasing(pick) && isErased(pick))
    blocks_[pick].state = BlockState::Free;
  if (blocks_[pick].state == BlockState::Dirty) {
    if (dev_.erase(pick) != 0) return -XFS_EIO;
    ++eraseCount_[pick];
    blocks_[pick].state = BlockState::Free;
    pendingErase_.erase(std::remove(pendingErase_.begin(), pendingErase_.end(), pick),
                        pendingErase_.end());
  }
  std::vector<uint8_t> h;
  put32(h, kBlockMagic);
  put32(h, kVersion);
  put32(h, nextSeq_);
  put32(h, eraseCount_[pick]);
  put32(h, bs_);
  put32(h, nb_);
  put32(h, formatSeq_);
  put32(h, crc(h.data(), 28));
  if (dev_.program(pick * bs_, h.data(), kBlockHdr) != 0) {
    blocks_[pick].state = BlockState::Dirty;
    return -XFS_EIO;
  }
  blocks_[pick] = {BlockState::Used, nextSeq_++};
  head_ = pick;
  headPos_ = kBlockHdr;
  return 0;
}

bool LogFs::pendingErasing(uint32_t b) const {
  return std::find(pendingErase_.begin(), pendingErase_.end(), b) != pendingErase_.end();
}

bool LogFs::isErased(uint32_t b) {
  std::vector<uint8_t> buf(4096);
  for (uint32_t at = 0; at < bs_; at += uint32_t(buf.size())) {
    const uint32_t n = std::min<uint32_t>(uint32_t(buf.size()), bs_ - at);
    if (dev_.read(b * bs_ + at, buf.data(), n) != 0) return false;
    if (!std::all_of(buf.begin(), buf.begin() + n, [](uint8_t c) { return c == 0xFF; })) return false;
  }
  return true;
}

int LogFs::ensureRoom(uint32_t payload, bool forGc, bool meta) {
  const uint32_t total = kRecHdr + align4(payload);
  if (total > bs_ - kBlockHdr) return -XFS_ENOSPC;
  if (head_ != kNone && headPos_ + total <= bs_) return 0;
  return newHead(forGc, total, meta);
}

int LogFs::append(uint8_t type, const std::vector<uint8_t> &payload, uint32_t *recAddr) {
  const uint32_t len = uint32_t(payload.size());
  const uint32_t total = kRecHdr + align4(len);
  if (head_ == kNone || headPos_ + total > bs_) return -XFS_EIO;
  std::vector<uint8_t> rec;
  rec.reserve(total);
  put32(rec, kRecMagic | type);
  put32(rec, len);
  put32(rec, crc(payload.data(), len));
  put32(rec, crc(rec.data(), 12));
  rec.insert(rec.end(), payload.begin(), payload.end());
  rec.resize(total, 0xFF);
  const uint32_t at = head_ * bs_ + headPos_;
  if (dev_.program(at, rec.data(), total) != 0) {
    // What the failed program left behind cannot be written over.
    head_ = kNone;
    return -XFS_EIO;
  }
  headPos_ += total;
  if (recAddr) *recAddr = at;
  return 0;
}

int LogFs::writeData(uint32_t ino, uint32_t fileOff, const uint8_t *data, uint32_t len, bool forGc,
                     uint32_t *addr, bool meta) {
  if (readOnly_) return -XFS_EROFS;
  if (int r = ensureRoom(kDataHdr + len, forGc, meta)) return r;
  std::vector<uint8_t> p;
  p.reserve(kDataHdr + len);
  put32(p, ino);
  put32(p, fileOff);
  p.insert(p.end(), data, data + len);
  uint32_t at = 0;
  if (int r = append(kData, p, &at)) return r;
  *addr = at + kRecHdr + kDataHdr;
  return 0;
}

int LogFs::writeInode(Inode &n, const File *f, bool forGc) {
  if (readOnly_) return -XFS_EROFS;
  // Room first: making room may move this file's data, and the record must name where it is now.
  const size_t count = f ? f->ext_.size() : n.ext.size();
  if (int r = ensureRoom(uint32_t(24 + align4(uint32_t(n.name.size())) + count * 12), forGc, true))
    return r;
  const auto p = f ? inodePayload(n, f->size_, f->ext_) : inodePayload(n, n.size, n.ext);
  if (int r = append(kInode, p, nullptr)) return r;
  n.recBlock = head_;
  n.recBytes = kRecHdr + align4(uint32_t(p.size()));
  n.onFlash = true;
  if (f) {
    n.ext = f->ext_;
    n.size = f->size_;
  }
  return 0;
}

int LogFs::collectTail() {
  uint32_t t = kNone;
  for (uint32_t b = 0; b < nb_; ++b)
    if (blocks_[b].state == BlockState::Used && b != head_ &&
        (t == kNone || blocks_[b].seq < blocks_[t].seq))
      t = b;
  if (t == kNone) return -XFS_ENOSPC;
  inGc_ = true;
  struct Done {
    LogFs *fs;
    ~Done() { fs->inGc_ = false; }
  } done{this};

  // Retire records are dropped below: the blocks they name must really be erased first.
  while (!pendingErase_.empty()) {
    const uint32_t b = pendingErase_.back();
    if (dev_.erase(b) != 0) return -XFS_EIO;
    ++eraseCount_[b];
    blocks_[b].state = BlockState::Free;
    pendingErase_.pop_back();
  }

  const uint32_t lo = t * bs_, hi = lo + bs_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> moved;
  std::vector<uint8_t> tmp;
  auto move = [&](uint32_t ino, Extent &e) -> int {
    if (e.addr == kHole || e.addr < lo || e.addr >= hi) return 0;
    auto key = std::make_pair(e.addr, e.len);
    auto it = moved.find(key);
    if (it == moved.end()) {
      tmp.resize(e.len);
      if (dev_.read(e.addr, tmp.data(), e.len) != 0) return -XFS_EIO;
      uint32_t na = 0;
      if (int r = writeData(ino, e.off, tmp.data(), e.len, true, &na)) return r;
      it = moved.emplace(key, na).first;
    }
    e.addr = it->second;
    return 1;
  };
  std::vector<uint32_t> rewrite;
  for (auto &kv : inodes_) {
    Inode &n = kv.second;
    bool changed = n.onFlash && n.recBlock == t;
    for (Extent &e : n.ext) {
      int r = move(n.ino, e);
      if (r < 0) return r;
      changed |= r > 0;
    }
    if (changed && n.onFlash) rewrite.push_back(n.ino);
  }
  for (File &f : files_)
    for (Extent &e : f.ext_)
      if (int r = move(f.ino_, e); r < 0) return r;
  for (uint32_t ino : rewrite)
    if (int r = writeInode(inodes_[ino], nullptr, true)) return r;

  std::vector<uint8_t> p;
  put32(p, t);
  put32(p, blocks_[t].seq);
  if (int r = ensureRoom(uint32_t(p.size()), true)) return r;
  if (int r = append(kRetire, p, nullptr)) return r;
  blocks_[t].state = BlockState::Dirty;
  if (dev_.erase(t) != 0) {
    pendingErase_.push_back(t);
    return -XFS_EIO;
  }
  ++eraseCount_[t];
  blocks_[t].state = BlockState::Free;
  return 0;
}

int LogFs::resolve(const std::string &path, Inode **found, Inode **parent, std::string *leaf) {
  if (!mounted_) return -XFS_ENOENT;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c.size() > XFS_NAME_MAX) return -XFS_ENAMETOOLONG;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(std::move(c));
    }
    i = j + 1;
  }
  Inode *cur = node(kRootIno);
  Inode *par = nullptr;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!cur->isDir()) return -XFS_ENOTDIR;
    par = cur;
    auto it = cur->children.find(parts[k]);
    if (it == cur->children.end()) {
      if (k + 1 != parts.size()) return -XFS_ENOENT;
      cur = nullptr;
      break;
    }
    cur = node(it->second);
  }
  *found = cur;
  if (parent) *parent = par;
  if (leaf) *leaf = parts.empty() ? std::string() : parts.back();
  return 0;
}

int LogFs::stat(const std::string &path, FileStat *st) {
  Inode *n = nullptr;
  if (int r = resolve(path, &n, nullptr, nullptr)) return r;
  if (!n) return -XFS_ENOENT;
  if (st) *st = {n->mode, n->size, n->ino};
  return 0;
}

int LogFs::lookupDir(const std::string &path, uint32_t *ino) {
  Inode *n = nullptr;
  if (int r = resolve(path, &n, nullptr, nullptr)) return r;
  if (!n) return -XFS_ENOENT;
  if (!n->isDir()) return -XFS_ENOTDIR;
  *ino = n->ino;
  return 0;
}

int LogFs::nextEntry(uint32_t dirIno, const std::string &after, std::string *name, FileStat *st) {
  Inode *d = node(dirIno);
  if (!mounted_ || !d || !d->isDir()) return -XFS_ENOENT;
  auto it = after.empty() ? d->children.begin() : d->children.upper_bound(after);
  if (it == d->children.end()) return 0;
  *name = it->first;
  const Inode *n = node(it->second);
  if (st) *st = {n->mode, n->size, n->ino};
  return 1;
}

int LogFs::mkdir(const std::string &path, uint32_t mode) {
  Inode *n = nullptr, *par = nullptr;
  std::string leaf;
  if (int r = resolve(path, &n, &par, &leaf)) return r;
  if (n) return -XFS_EEXIST;
  if (!par) return -XFS_ENOENT;
  if (readOnly_) return -XFS_EROFS;
  Inode d;
  d.ino = nextIno_;
  d.parent = par->ino;
  d.mode = XFS_S_IFDIR | (mode & 0xFFF);
  d.name = leaf;
  if (int r = writeInode(d, nullptr, false)) return r;
  ++nextIno_;
  // Making room may have rebuilt the map: look the folder up again.
  node(d.parent)->children[leaf] = d.ino;
  inodes_[d.ino] = std::move(d);
  return 0;
}

int LogFs::removeNode(Inode &n) {
  if (readOnly_) return -XFS_EROFS;
  const uint32_t ino = n.ino;
  if (n.onFlash) {
    std::vector<uint8_t> p;
    put32(p, ino);
    // A removal gives space back, so on a full volume it may use the blocks kept in reserve.
    int r = ensureRoom(4, false, true);
    if (r == -XFS_ENOSPC) r = ensureRoom(4, true);
    if (r) return r;
    if ((r = append(kDelete, p, nullptr))) return r;
  }
  Inode &m = inodes_[ino];
  node(m.parent)->children.erase(m.name);
  inodes_.erase(ino);
  return 0;
}

int LogFs::rmdir(const std::string &path) {
  Inode *n = nullptr;
  if (int r = resolve(path, &n, nullptr, nullptr)) return r;
  if (!n) return -XFS_ENOENT;
  if (!n->isDir()) return -XFS_ENOTDIR;
  if (n->ino == kRootIno) return -XFS_EBUSY;
  if (!n->children.empty()) return -XFS_ENOTEMPTY;
  return removeNode(*n);
}

int LogFs::unlink(const std::string &path) {
  Inode *n = nullptr;
  if (int r = resolve(path, &n, nullptr, nullptr)) return r;
  if (!n) return -XFS_ENOENT;
  if (n->isDir()) return -XFS_EISDIR;
  if (n->writer || n->readers) return -XFS_EBUSY;
  return removeNode(*n);
}

int LogFs::open(const std::string &path, unsigned flags, File **out) {
  Inode *n = nullptr, *par = nullptr;
  std::string leaf;
  if (int r = resolve(path, &n, &par, &leaf)) return r;
  const bool write = flags & kWrite;
  if (n) {
    if (n->isDir()) return -XFS_EISDIR;
    if (n->writer || (write && n->readers)) return -XFS_EBUSY;
    if (write && readOnly_) return -XFS_EROFS;
  } else {
    if (!(flags & kCreate) || !par) return -XFS_ENOENT;
    if (readOnly_) return -XFS_EROFS;
    Inode f;
    f.ino = nextIno_++;
    f.parent = par->ino;
    f.mode = XFS_S_IFREG | 0666;
    f.name = leaf;
    par->children[leaf] = f.ino;
    n = &(inodes_[f.ino] = std::move(f));
  }
  files_.emplace_back();
  File &f = files_.back();
  f.fs_ = this;
  f.ino_ = n->ino;
  f.flags_ = flags;
  if (write) {
    n->writer = true;
    f.ext_ = n->ext;
    f.size_ = n->size;
    f.dirty_ = !n->onFlash;
    if (flags & kTruncate) {
      f.ext_.clear();
      f.size_ = 0;
      f.dirty_ = true;
    }
    if (flags & kAppend) f.pos_ = f.size_;
  } else {
    ++n->readers;
  }
  *out = &f;
  return 0;
}

int LogFs::close(File *f) {
  int rc = 0;
  Inode *n = node(f->ino_);
  if (f->flags_ & kWrite) {
    rc = f->commit();
    if (n) {
      n->writer = false;
      // A file that never reached the medium does not outlive a failed first commit.
      if (!n->onFlash) {
        node(n->parent)->children.erase(n->name);
        inodes_.erase(n->ino);
      }
    }
  } else if (n) {
    --n->readers;
  }
  files_.remove_if([f](const File &x) { return &x == f; });
  return rc;
}

int LogFs::sync() {
  int rc = 0;
  for (File &f : files_) {
    int r = f.commit();
    if (r && !rc) rc = r;
  }
  return rc;
}

int LogFs::readExtents(const std::vector<Extent> &ext, uint32_t size, uint32_t pos, uint8_t *out,
                       uint32_t len) {
  if (pos >= size) return 0;
  len = std::min(len, size - pos);
  std::memset(out, 0, len);
  const uint64_t end = uint64_t(pos) + len;
  auto it = std::lower_bound(ext.begin(), ext.end(), pos,
                             [](const Extent &e, uint32_t p) { return uint64_t(e.off) + e.len <= p; });
  for (; it != ext.end() && it->off < end; ++it) {
    if (it->addr == kHole) continue;
    const uint32_t from = std::max(it->off, pos);
    const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(it->off) + it->len, end));
    if (dev_.read(it->addr + (from - it->off), out + (from - pos), to - from) != 0) return -XFS_EIO;
  }
  return int(len);
}

int LogFs::flushBuffer(File &f, bool committing) {
  constexpr uint32_t kMinPiece = 256;
  while (!f.buf_.empty()) {
    uint32_t len = uint32_t(f.buf_.size());
    // Fill the rest of the current block rather than leave it empty.
    const uint32_t room = head_ == kNone ? 0 : bs_ - headPos_;
    if (room < kRecHdr + kDataHdr + align4(len) && room >= kRecHdr + kDataHdr + kMinPiece)
      len = (room - kRecHdr - kDataHdr) & ~3u;
    uint32_t addr = 0;
    // Bytes already taken by a write are kept at commit even when the volume is at its budget.
    if (int r = writeData(f.ino_, f.bufOff_, f.buf_.data(), len, false, &addr, committing))
      return r;
    overlay(f.ext_, {f.bufOff_, len, addr});
    f.buf_.erase(f.buf_.begin(), f.buf_.begin() + len);
    f.bufOff_ += len;
  }
  return 0;
}

int LogFs::defragment(File &f) {
  // Many small pieces (an append-and-sync log) make big inode records: write the file afresh.
  if (f.ext_.size() <= 2 * (f.size_ / chunk_) + 16) return 0;
  std::vector<uint8_t> tmp(chunk_);
  for (uint32_t pos = 0; pos < f.size_; pos += chunk_) {
    const uint32_t n = std::min(chunk_, f.size_ - pos);
    int r = readExtents(f.ext_, f.size_, pos, tmp.data(), n);
    if (r < 0) return r;
    uint32_t addr = 0;
    if ((r = writeData(f.ino_, pos, tmp.data(), n, false, &addr))) return r;
    // Into the file's extents at once: making room for the next piece moves only what they name.
    overlay(f.ext_, {pos, n, addr});
  }
  return 0;
}

uint32_t LogFs::File::size() const {
  if (flags_ & kWrite) return size_;
  const Inode *n = fs_->node(ino_);
  return n ? n->size : 0;
}

int LogFs::File::read(void *buf, uint32_t len) {
  if (!(flags_ & kRead)) return -XFS_EBADF;
  if (flags_ & kWrite) {
    if (int r = fs_->flushBuffer(*this)) return r;
    int r = fs_->readExtents(ext_, size_, pos_, static_cast<uint8_t *>(buf), len);
    if (r > 0) pos_ += uint32_t(r);
    return r;
  }
  const Inode *n = fs_->node(ino_);
  if (!n) return -XFS_EBADF;
  int r = fs_->readExtents(n->ext, n->size, pos_, static_cast<uint8_t *>(buf), len);
  if (r > 0) pos_ += uint32_t(r);
  return r;
}

int LogFs::File::write(const void *buf, uint32_t len) {
  if (!(flags_ & kWrite)) return -XFS_EBADF;
  if (fs_->readOnly_) return -XFS_EROFS;
  if (flags_ & kAppend) pos_ = size_;
  if (uint64_t(pos_) + len > 0xFFFFFFFFull) return -XFS_ENOSPC;
  if (!buf_.empty() && pos_ != bufOff_ + buf_.size())
    if (int r = fs_->flushBuffer(*this)) return r;
  auto *src = static_cast<const uint8_t *>(buf);
  const uint32_t oldSize = size_;
  uint32_t done = 0, kept = 0;  // kept: bytes of this call already in data records
  while (done < len) {
    if (buf_.empty()) bufOff_ = pos_;
    const uint32_t n = std::min<uint32_t>(len - done, fs_->chunk_ - uint32_t(buf_.size()));
    buf_.insert(buf_.end(), src + done, src + done + n);
    done += n;
    pos_ += n;
    size_ = std::max(size_, pos_);
    dirty_ = true;
    if (buf_.size() == fs_->chunk_) {
      if (int r = fs_->flushBuffer(*this)) {
        // The buffer's unwritten rest ends with this call's latest bytes: those are not written;
        // what reached the medium and earlier calls' bytes stay.
        const uint32_t undo = std::min<uint32_t>(uint32_t(buf_.size()), done - kept);
        buf_.resize(buf_.size() - undo);
        pos_ -= undo;
        size_ = std::max(oldSize, pos_);
        return done > undo ? int(done - undo) : r;
      }
      kept = done;
    }
  }
  return int(done);
}

int LogFs::File::seek(int64_t offset, int origin) {
  int64_t base = origin == XFS_SEEK_SET ? 0 : origin == XFS_SEEK_CUR ? pos_ : origin == XFS_SEEK_END ? size() : -1;
  if (base < 0) return -XFS_EINVAL;
  const int64_t p = base + offset;
  if (p < 0 || p > int64_t(0xFFFFFFFF)) return -XFS_EINVAL;
  pos_ = uint32_t(p);
  return 0;
}

int LogFs::File::commit() {
  if (!(flags_ & kWrite)) return 0;
  if (fs_->readOnly_) return dirty_ ? -XFS_EROFS : 0;
  if (int r = fs_->flushBuffer(*this, true)) return r;
  if (!dirty_) return 0;
  if (int r = fs_->defragment(*this)) return r;
  Inode *n = fs_->node(ino_);
  if (!n) return -XFS_EIO;
  if (int r = fs_->writeInode(*n, this, false)) return r;
  dirty_ = false;
  return 0;
}

}  // namespace xfs
