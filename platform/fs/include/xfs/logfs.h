// The kit's flash file system: a log of checksummed records over erase blocks.
//
// Every change is appended: file data as data records, a file's committed state (name, folder,
// size and the list of extents that point into data records) as one inode record written at close
// or sync, removals as delete records. Mounting replays the log in block sequence order; the last
// inode record of a file wins, so a cut at any program or erase leaves each file as it was at its
// last completed commit. Space comes back by moving the live records out of the oldest block,
// writing a retire record for it and erasing it; a block named by a retire record is ignored at
// mount, so a half-erased block never brings old records back. Taking the oldest block each time
// wears every block evenly.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xfs/blockdev.h"

namespace xfs {

struct Extent {
  uint32_t off;   // offset in the file
  uint32_t len;
  uint32_t addr;  // volume offset of the bytes; kHole reads as zeros
};

struct FileStat {
  uint32_t mode = 0;
  uint32_t size = 0;
  uint32_t ino = 0;
};

class LogFs {
 public:
  static constexpr uint32_t kHole = 0xFFFFFFFFu;
  static constexpr uint32_t kRootIno = 1;
  static constexpr uint32_t kChunk = 4096;      // data bytes per data record
  static constexpr uint32_t kReserveBlocks = 3;  // kept free for moving live records
  static constexpr uint32_t kMinBlocks = 7;

  enum OpenFlags : unsigned { kRead = 1, kWrite = 2, kCreate = 4, kTruncate = 8, kAppend = 16 };

  class File;

  explicit LogFs(BlockDevice &dev);
  ~LogFs();
  LogFs(const LogFs &) = delete;
  LogFs &operator=(const LogFs &) = delete;

  // Results are 0 (or a count) on success and a negative errno on failure.
  int format();
  int mount();  // -22 on an erased, foreign or damaged medium
  void unmount();
  bool mounted() const { return mounted_; }
  void setReadOnly(bool ro) { readOnly_ = ro; }
  bool readOnly() const { return readOnly_; }

  // Paths are relative to the volume root, components separated by "/".
  int stat(const std::string &path, FileStat *st);
  int mkdir(const std::string &path, uint32_t mode);
  int rmdir(const std::string &path);
  int unlink(const std::string &path);
  int open(const std::string &path, unsigned flags, File **out);
  // Folder listing: the first entry whose name sorts after `after` ("" for the first).
  // 1 found, 0 at the end, negative errno.
  int nextEntry(uint32_t dirIno, const std::string &after, std::string *name, FileStat *st);
  int lookupDir(const std::string &path, uint32_t *ino);
  // Commits every open file and leaves nothing cached.
  int sync();

  // Wear and space figures.
  const std::vector<uint32_t> &eraseCounts() const { return eraseCount_; }
  uint64_t liveBytes() const;
  uint64_t budgetBytes() const;
  uint32_t freeBlocks() const;

  class File {
   public:
    int read(void *buf, uint32_t len);  // bytes read
    int write(const void *buf, uint32_t len);
    int seek(int64_t offset, int origin);
    uint32_t tell() const { return pos_; }
    uint32_t size() const;
    int commit();  // flush and sync: the file's state becomes the one a cut leaves

   private:
    friend class LogFs;
    LogFs *fs_ = nullptr;
    uint32_t ino_ = 0;
    unsigned flags_ = 0;
    uint32_t pos_ = 0;
    // Writers work on a private copy that becomes the file's state at commit.
    bool dirty_ = false;
    uint32_t size_ = 0;
    std::vector<Extent> ext_;
    std::vector<uint8_t> buf_;
    uint32_t bufOff_ = 0;
  };
  // Commits (for writers) and closes; the file object is gone afterwards.
  int close(File *f);

 private:
  struct Inode {
    uint32_t ino = 0;
    uint32_t parent = 0;
    uint32_t mode = 0;
    std::string name;
    uint32_t size = 0;
    std::vector<Extent> ext;
    uint32_t recBlock = UINT32_MAX;  // block of the inode record that holds this state
    uint32_t recBytes = 0;
    bool onFlash = false;  // a record exists (else the file is new and not yet committed)
    std::map<std::string, uint32_t> children;
    int readers = 0;
    bool writer = false;
    bool isDir() const { return (mode & XFS_S_IFMT) == XFS_S_IFDIR; }
  };
  enum class BlockState : uint8_t { Free, Dirty, Used };
  struct Block {
    BlockState state = BlockState::Dirty;
    uint32_t seq = 0;
  };

  int resolve(const std::string &path, Inode **node, Inode **parent, std::string *leaf);
  Inode *node(uint32_t ino);
  int readExtents(const std::vector<Extent> &ext, uint32_t size, uint32_t pos, uint8_t *out,
                  uint32_t len);
  int ensureRoom(uint32_t payload, bool forGc, bool meta = false);
  int append(uint8_t type, const std::vector<uint8_t> &payload, uint32_t *recAddr);
  int newHead(bool forGc, uint32_t need = 0, bool meta = false);
  int startBlock(uint32_t b);
  bool pendingErasing(uint32_t b) const;
  bool isErased(uint32_t b);
  int collectTail();
  int writeInode(Inode &n, const File *f, bool forGc);
  int writeData(uint32_t ino, uint32_t fileOff, const uint8_t *data, uint32_t len, bool forGc,
                uint32_t *addr, bool meta = false);
  int flushBuffer(File &f, bool committing = false);
  int defragment(File &f);
  int removeNode(Inode &n);
  int scanBlock(uint32_t b, std::vector<std::pair<uint8_t, std::vector<uint8_t>>> *meta,
                uint32_t *end, bool *clean);
  std::vector<uint8_t> inodePayload(const Inode &n, uint32_t size,
                                    const std::vector<Extent> &ext) const;
  bool parseInode(const std::vector<uint8_t> &p, Inode *n) const;
  void reset();

  BlockDevice &dev_;
  uint32_t bs_;
  uint32_t nb_;
  bool mounted_ = false;
  bool readOnly_ = false;
  std::map<uint32_t, Inode> inodes_;
  std::list<File> files_;
  std::vector<Block> blocks_;
  std::vector<uint32_t> eraseCount_;
  uint32_t head_ = UINT32_MAX;
  uint32_t headPos_ = 0;
  uint32_t nextSeq_ = 1;
  uint32_t nextIno_ = 2;
  uint32_t chunk_;
  // Sequence number of the block that started this volume; every block header carries it.
  uint32_t formatSeq_ = 0;
  std::vector<uint32_t> formatOf_;
  bool inGc_ = false;
  // Retired blocks found at mount that still hold their old records.
  std::vector<uint32_t> pendingErase_;
};

}  // namespace xfs
