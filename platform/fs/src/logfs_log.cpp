// The flash file system's log: records appended at the head block, space taken back from the oldest.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "logfs_format.h"
#include "xfs/logfs.h"

namespace xfs {

using namespace logfs_format;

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
    // The writer's copy starts as the inode's extents: those it still shares are counted above.
    const auto it = inodes_.find(f.ino_);
    const std::vector<Extent> none;
    const std::vector<Extent> &committed = it == inodes_.end() ? none : it->second.ext;
    auto c = committed.begin();
    for (const Extent &e : f.ext_) {
      while (c != committed.end() && c->off < e.off) ++c;
      const bool shared = c != committed.end() && c->off == e.off && c->len == e.len && c->addr == e.addr;
      if (!shared && e.addr != kHole) live += e.len + kExtentCost;
    }
    live += kRecHdr + 24 + f.ext_.size() * 12;  // the inode record its commit will write
  }
  return live;
}

uint64_t LogFs::budgetBytes() const {
  if (nb_ <= kReserveBlocks + 1) return 0;
  // A record never spans blocks; data fills a block up to a small rest.
  return uint64_t(nb_ - kReserveBlocks - 1) * (bs_ - kBlockHdr - 512);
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

}  // namespace xfs
