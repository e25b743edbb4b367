// The flash file system's inode record: its payload written and read back (layout in logfs_format.h).
#include <string>
#include <vector>

#include "logfs_format.h"
#include "xfs/logfs.h"

namespace xfs {

using namespace logfs_format;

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

}  // namespace xfs
