// The flash file system's volume: format, and mount by replaying the log in block order.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "logfs_format.h"
#include "xfs/logfs.h"

namespace xfs {

using namespace logfs_format;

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

}  // namespace xfs
