// The flash file system's names: paths resolved through the folders, folders and removals.
#include <string>
#include <vector>

#include "logfs_format.h"
#include "xfs/logfs.h"

namespace xfs {

using namespace logfs_format;

LogFs::Inode *LogFs::node(uint32_t ino) {
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : &it->second;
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

}  // namespace xfs
