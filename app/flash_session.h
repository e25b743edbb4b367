// The file view one update client gets: uploads stored into "flash0" under fixed folders, and
// read-only information files (protocol version, status, about records) built when their size is
// asked for. Before the first upload the volume is checked and the old firmware removed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cal/fs/CalVolumes.h"
#include "product_info.h"
#include "xfs/xfs.h"

namespace quarn {

class VolumeCreationError : public std::runtime_error {
 public:
  VolumeCreationError() : std::runtime_error("flash0 volume creation failed") {}
};

class BlockEraseError : public std::runtime_error {
 public:
  BlockEraseError() : std::runtime_error("Flash0 block erase failed") {}
};

// Creates the folder and its missing parents; throws std::runtime_error when it cannot.
void CalMkdirRecursive(std::string path, unsigned short mode);

// Status codes of the session (the update protocol's table).
constexpr int kNotSupported = -2;
constexpr int kIoError = -5;
constexpr int kBadOffset = -6;
constexpr int kBadHandle = -9;

// Open modes that upload a file.
constexpr int kUploadMode = 0x20;
constexpr int kUploadModeAlt = 0x29;

// The files uploads created in flash0's root since the last volume check, one name a line, so that
// the next check removes them whatever their names: a cut or refused upload leaves no file behind
// that fills the volume for good.
constexpr const char* kUploadRecord = "/flash0/uploads.lst";

// A plain file name an upload may take: nothing outside its folder, none of the card's own files.
bool plainUploadName(const std::string& name);

class IFlashSession {
 public:
  virtual int handleFlashMountStatus() = 0;
  virtual int open(const std::string& path, int mode) = 0;
  virtual int close(int handle) = 0;
  virtual int pathOperation(const std::string& path) = 0;
  virtual int read(int handle, void* out, unsigned length, int offset) = 0;
  virtual int write(int handle, const void* data, unsigned length, int offset) = 0;
  virtual int size(int handle) = 0;
  virtual ~IFlashSession() = default;
};

class FlashSession : public IFlashSession {
 public:
  explicit FlashSession(XFS_volume_mount_status_s& mountStatus);
  ~FlashSession() override;
  FlashSession(const FlashSession&) = delete;
  FlashSession& operator=(const FlashSession&) = delete;

  int handleFlashMountStatus() override;
  int open(const std::string& path, int mode) override;
  int close(int handle) override;
  int pathOperation(const std::string& path) override;
  int read(int handle, void* out, unsigned length, int offset) override;
  int write(int handle, const void* data, unsigned length, int offset) override;
  int size(int handle) override;

  static void CleanFolderContents(const std::string& path);
  static void RemoveFile(const std::string& path);

  bool prepared() const { return prepared_; }
  bool error() const { return error_; }
  const std::vector<uint32_t>& requestedIds() const { return requestedIds_; }

 private:
  struct Entry {
    std::string path;
    file_TFS* file = nullptr;
    uint64_t position = 0;
    std::vector<unsigned char> content;
  };

  int upload(const std::string& path, const std::string& lower);
  bool recordUpload(const std::string& name);
  void removeEarlierUploads();
  int memoryEntry(const std::string& path, int mode);
  int add(Entry entry);
  Entry* find(int handle);
  void build(Entry& entry);
  void requestIds(const void* data, unsigned length);

  std::set<std::string> generated_;
  std::set<std::string> recorded_;  // in the upload record since this session's last check
  std::vector<uint32_t> requestedIds_;
  std::map<int, Entry> entries_;
  int nextHandle_ = 1;
  std::map<unsigned long, InfoElem> info_;
  bool prepared_ = false;
  bool error_ = false;
  XFS_volume_mount_status_s& mountStatus_;
  std::string uploadFolder_;
};

}  // namespace quarn
