// The crash dump region ("crashflash") as a file of the crash file system: polled, kernel-free flash
// access, every object from the crash memory.
#pragma once

#include "cal/flash/RawFlash.h"
#include "cal/kernel/CrashFlashHandler.h"

namespace cal::fs {

class CrashFsFlashFileBarebone : public CrashFs::FileImpl {
 public:
  explicit CrashFsFlashFileBarebone(cc::pmr::memory_resource* resource) : resource_(resource) {}
  ~CrashFsFlashFileBarebone() override;

  // Opens the region; the file stays without handle when the flash or the region cannot be reached.
  void openRegion();

  bool isOpen() override { return handle_ != nullptr; }
  int seek(long position) override;
  size_t read(void* buffer, size_t itemSize, size_t count) override;
  size_t write(const void* buffer, size_t itemSize, size_t count) override;
  long size() override { return handle_ ? size_ : 0; }
  long tell() override;
  bool eof() override { return tell() >= size(); }
  int erase() override;
  int close() override;

  cc::pmr::memory_resource* resource() const { return resource_; }

 private:
  cc::pmr::memory_resource* resource_;
  cal::flash::RawFile* handle_ = nullptr;
  long size_ = 0;
  cal::flash::RawFile file_{};
};

class CrashFsBarebone : public CrashFs {
 public:
  explicit CrashFsBarebone(cc::pmr::memory_resource* resource) : resource_(resource) {}
  cc::pmr::unique_ptr<FileImpl> open() override;

 private:
  cc::pmr::memory_resource* resource_;
};

// Makes the crash path write its dump through CrashFsBarebone.
void installCrashFsBarebone();

}  // namespace cal::fs
