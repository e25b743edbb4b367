// Small helpers shared by the kit's tests: a formatted in-memory NOR and a tree dump.
#pragma once

#include <map>
#include <string>

#include "xfs/logfs.h"

namespace xfs::test {

// path -> content; folders map to "<dir>".
using Tree = std::map<std::string, std::string>;

inline int readAll(LogFs &fs, const std::string &path, std::string *out) {
  LogFs::File *f = nullptr;
  if (int r = fs.open(path, LogFs::kRead, &f)) return r;
  out->clear();
  char buf[700];
  int n;
  while ((n = f->read(buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  fs.close(f);
  return n;
}

inline int writeAll(LogFs &fs, const std::string &path, const std::string &data,
                    unsigned flags = LogFs::kWrite | LogFs::kCreate | LogFs::kTruncate) {
  LogFs::File *f = nullptr;
  if (int r = fs.open(path, flags, &f)) return r;
  // Odd pieces, so that data records and the write buffer do not line up.
  for (size_t at = 0; at < data.size(); at += 333) {
    const std::string piece = data.substr(at, 333);
    int r = f->write(piece.data(), uint32_t(piece.size()));
    if (r != int(piece.size())) {
      fs.close(f);
      return r < 0 ? r : -XFS_EIO;
    }
  }
  return fs.close(f);
}

inline void dump(LogFs &fs, uint32_t dir, const std::string &prefix, Tree *tree) {
  std::string name, after;
  FileStat st;
  while (fs.nextEntry(dir, after, &name, &st) == 1) {
    after = name;
    const std::string path = prefix + name;
    if (st.mode & XFS_S_IFDIR) {
      (*tree)[path] = "<dir>";
      dump(fs, st.ino, path + "/", tree);
    } else {
      std::string content;
      readAll(fs, path, &content);
      (*tree)[path] = content;
    }
  }
}

inline Tree dump(LogFs &fs) {
  Tree t;
  dump(fs, LogFs::kRootIno, "", &t);
  return t;
}

inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

}  // namespace xfs::test
