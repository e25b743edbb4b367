// The flash file system's open files: a writer's private state until commit, reads through extents.
#include <algorithm>
#include <cstring>

#include "logfs_format.h"
#include "xfs/logfs.h"

namespace xfs {

using namespace logfs_format;

namespace {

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
