// Creates, lists, reads and writes the card's flash volumes inside the chip images of a board
// directory ("qspi0.img" holds "flash0", "qspi1.img" holds "flash1"), with the kit's own file system.
//
//   fsimage DIR VOLUME create [CHIP_BYTES]   new erased chip image if missing, then format the volume
//   fsimage DIR VOLUME format
//   fsimage DIR VOLUME ls [PATH]             one line per entry: d|f, size, path
//   fsimage DIR VOLUME cat PATH              file content to standard output
//   fsimage DIR VOLUME get PATH HOSTFILE
//   fsimage DIR VOLUME put HOSTFILE PATH     creates missing folders on the way
//   fsimage DIR VOLUME mkdir PATH
//   fsimage DIR VOLUME rm PATH               a file or an empty folder
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board_file.h"
#include "xfs/logfs.h"

namespace {

using xfs::LogFs;

// Where a volume lies inside its chip image, as byte offsets. Space outside this range belongs to
// something else and is written back unchanged.
struct Layout {
  const char *image;
  uint32_t start;
  uint32_t size;  // 0: to the end of the chip
};

// Erase block size handed to the simulated flash, and the unit in which the volume size is
// counted.
constexpr uint32_t kBlock = 65536;
constexpr uint32_t kDefaultChip = 32u << 20;

bool layoutOf(const std::string &volume, Layout *out) {
  // flash0 ends at 0x260000 + 0xDA0000 = 0x1000000, so its image must hold at least 16 MiB. flash1
  // takes whatever follows its start.
  if (volume == "flash0") *out = {"qspi0.img", 0x260000, 0xDA0000};
  else if (volume == "flash1") *out = {"qspi1.img", 0x20000, 0};
  else return false;
  return true;
}

const char *const kUsage =
    "usage: fsimage DIR VOLUME COMMAND [ARGS]\n"
    "  VOLUME: flash0 (in DIR/qspi0.img) or flash1 (in DIR/qspi1.img)\n"
    "  create [CHIP_BYTES]   a new erased chip image if missing, then format the volume\n"
    "  format                format the volume (everything on it is lost)\n"
    "  ls [PATH]             one line per entry: d|f, size, path\n"
    "  cat PATH              a file's content to standard output\n"
    "  get PATH HOSTFILE     a file of the volume to a host file\n"
    "  put HOSTFILE PATH     a host file into the volume, folders made on the way\n"
    "  mkdir PATH            a folder\n"
    "  rm PATH               a file or an empty folder\n";

// The kit's error numbers in words.
const char *reason(int err) {
  switch (err) {
    case XFS_ENOENT: return "no such file or folder";
    case XFS_EIO: return "the medium failed";
    case XFS_ENOMEM: return "out of memory";
    case XFS_EEXIST: return "it exists already";
    case XFS_ENOTDIR: return "a part of the path is not a folder";
    case XFS_EISDIR: return "it is a folder";
    case XFS_EINVAL: return "the volume is not formatted or is damaged";
    case XFS_ENOSPC: return "no space left on the volume (too large for it)";
    case XFS_ENOTEMPTY: return "the folder is not empty";
    case XFS_ENAMETOOLONG: return "the name is too long";
    default: return "failed";
  }
}

// Prints the message and returns the exit status 1, so callers can write "return fail(...)". The
// file system returns negative error numbers, which callers negate first; 0 leaves out the reason.
int fail(const std::string &what, int err = 0) {
  std::fprintf(stderr, "fsimage: %s%s%s\n", what.c_str(), err ? ": " : "", err ? reason(err) : "");
  return 1;
}

bool readFile(const std::filesystem::path &p, std::vector<uint8_t> *out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool writeFile(const std::filesystem::path &p, const std::vector<uint8_t> &data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

// Walks a folder by name: each call gets the previous name and returns the entry after it,
// starting from an empty one. Folders are listed depth first, with the prefix growing by "name/"
// at each level.
void list(LogFs &fs, uint32_t dir, const std::string &prefix) {
  std::string name, after;
  xfs::FileStat st;
  while (fs.nextEntry(dir, after, &name, &st) == 1) {
    after = name;
    const bool isDir = st.mode & XFS_S_IFDIR;
    std::printf("%c %10u %s%s\n", isDir ? 'd' : 'f', st.size, prefix.c_str(), name.c_str());
    if (isDir) list(fs, st.ino, prefix + name + "/");
  }
}

int run(int argc, char **argv) {
  const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  if (help || argc < 4) {
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string command = argv[3];
  Layout layout;
  if (!layoutOf(argv[2], &layout)) return fail(std::string("unknown volume ") + argv[2]);
  const std::filesystem::path imagePath = dir / layout.image;

  std::vector<uint8_t> image;
  if (!readFile(imagePath, &image)) {
    if (command != "create") return fail("no image " + imagePath.string());
    image.assign(argc > 4 ? std::stoul(argv[4], nullptr, 0) : kDefaultChip, 0xFF);
  }
  const uint32_t size = layout.size ? layout.size : uint32_t(image.size()) - layout.start;
  if (image.size() < uint64_t(layout.start) + size || size < kBlock)
    return fail("image too small for " + std::string(argv[2]));
  const uint32_t blocks = size / kBlock;
  xfs::RamNor nor(std::vector<uint8_t>(image.begin() + layout.start,
                                       image.begin() + layout.start + size_t(blocks) * kBlock),
                  kBlock);
  LogFs fs(nor);

  bool changed = false;
  int r = 0;
  if (command == "create" || command == "format") {
    if ((r = fs.format())) return fail("format", -r);
    changed = true;
  } else {
    if ((r = fs.mount())) return fail("mount", -r);
    const std::string path = argc > 4 ? argv[4] : "";
    if (command == "ls") {
      uint32_t ino = 0;
      if ((r = fs.lookupDir(path, &ino))) return fail("ls " + path, -r);
      list(fs, ino, path.empty() || path.back() == '/' ? path : path + "/");
    } else if (command == "cat" || command == "get") {
      LogFs::File *f = nullptr;
      if ((r = fs.open(path, LogFs::kRead, &f))) return fail("open " + path, -r);
      std::vector<uint8_t> data(f->size());
      const int n = data.empty() ? 0 : f->read(data.data(), uint32_t(data.size()));
      fs.close(f);
      if (n < 0) return fail("read " + path, -n);
      if (command == "cat") {
        std::fwrite(data.data(), 1, data.size(), stdout);
      } else {
        if (argc < 6) return fail("get PATH HOSTFILE");
        if (!writeFile(argv[5], data)) return fail(std::string("write ") + argv[5]);
      }
    } else if (command == "put") {
      if (argc < 6) return fail("put HOSTFILE PATH");
      std::vector<uint8_t> data;
      if (!readFile(argv[4], &data)) return fail(std::string("read ") + argv[4]);
      const std::string target = argv[5];
      for (size_t at = target.find('/'); at != std::string::npos; at = target.find('/', at + 1))
        if (at > 0) fs.mkdir(target.substr(0, at), 0777);
      LogFs::File *f = nullptr;
      if ((r = fs.open(target, LogFs::kWrite | LogFs::kCreate | LogFs::kTruncate, &f)))
        return fail("open " + target, -r);
      const int n = data.empty() ? 0 : f->write(data.data(), uint32_t(data.size()));
      r = fs.close(f);
      if (n < 0 || r) return fail("write " + target, n < 0 ? -n : -r);
      if (size_t(n) != data.size())
        return fail("write " + target + " (" + std::to_string(n) + " of " + std::to_string(data.size()) + " bytes)",
                    XFS_ENOSPC);
      changed = true;
    } else if (command == "mkdir") {
      if ((r = fs.mkdir(path, 0777))) return fail("mkdir " + path, -r);
      changed = true;
    } else if (command == "rm") {
      r = fs.unlink(path);
      if (r == -XFS_EISDIR) r = fs.rmdir(path);
      if (r) return fail("rm " + path, -r);
      changed = true;
    } else {
      return fail("unknown command " + command);
    }
  }
  if (changed) {
    std::copy(nor.image().begin(), nor.image().end(), image.begin() + layout.start);
    std::error_code ec;
    const bool newDir = !std::filesystem::exists(dir, ec);
    std::filesystem::create_directories(dir);
    try {
      sim::board_file::write(imagePath, image);
    } catch (const sim::board_file::Error &e) {
      if (newDir) std::filesystem::remove(dir, ec);
      return fail(e.what());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Turns exceptions from number parsing, file system paths or memory allocation into the same
  // message and exit status as other failures.
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}
