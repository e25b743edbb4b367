/*
 * Gives the crash path a file over the crash flash region that works without the kernel.
 * installCrashFsBarebone registers a factory whose file system hands out flash files; open()
 * builds the file object and runs openRegion, which brings up the polled QSPI device, probes the
 * chip and opens the raw region. Reads, writes and seeks then pass through the function pointers
 * of the raw handle, and a null handle marks a closed file. The driver's allocation callbacks
 * reach the memory resource through the global g_currentFile, so one file at a time supplies that
 * memory.
 */
#include "cal/flash/CrashFsBarebone.h"

#include <array>
#include <new>

#include "cal/flash/QspiNor.h"
#include "cal/kernel/SystemWatchdog.h"

namespace cal::fs {

namespace {

using namespace cal::flash;

constexpr uint32_t kCrashBlockBytes = 65536;
// Release gets no size, so each block carries its own in front; a prefix of the strictest
// alignment keeps the memory behind it aligned.
constexpr uint32_t kSizePrefix = alignof(std::max_align_t);

// The file whose resource the flash driver's allocations come from.
CrashFsFlashFileBarebone* g_currentFile = nullptr;

void* crashAllocate(size_t bytes, void*) {
  if (!g_currentFile) return nullptr;
  try {
    auto* p = static_cast<unsigned char*>(
        g_currentFile->resource()->allocate(static_cast<uint32_t>(bytes + kSizePrefix), kSizePrefix));
    *reinterpret_cast<uint32_t*>(p) = static_cast<uint32_t>(bytes + kSizePrefix);
    return p + kSizePrefix;
  } catch (const std::bad_alloc&) {
    // A full resource becomes a null pointer, so the exception does not pass through the driver.
    return nullptr;
  }
}

void crashRelease(void* memory, void*) {
  if (!memory || !g_currentFile) return;
  auto* p = static_cast<unsigned char*>(memory) - kSizePrefix;
  g_currentFile->resource()->deallocate(p, *reinterpret_cast<uint32_t*>(p), kSizePrefix);
}

// The driver's usual printer goes through the kernel's console; its messages would also cut into the
// report's lines, and the dump's status says what went wrong.
void quiet(const char*) {}

const RawAllocators kCrashAllocators{crashAllocate, crashRelease, nullptr};

cc::pmr::unique_ptr<CrashFs> makeBarebone(cc::pmr::memory_resource* resource) {
  return cc::pmr::make_unique<CrashFsBarebone>(resource, resource);
}

}  // namespace

void installCrashFsBarebone() { setCrashFsFactory(makeBarebone); }

CrashFsFlashFileBarebone::~CrashFsFlashFileBarebone() {
  close();
  // Cleared only after close(), since a release made during the close can still need this file's
  // resource.
  if (g_currentFile == this) g_currentFile = nullptr;
}

void CrashFsFlashFileBarebone::openRegion() {
  g_currentFile = this;
  QspiDevice* dev = qspiDevice(0);
  if (!dev) return;
  qspiSetPrinter(quiet);
  qspiInstallKernelFree(*dev, 0);
  if (qspiInitialise(*dev) != 0 || qspiProbe(*dev) != 0) return;
  if (rawRegionOpen(file_, kCrashflashStart, kCrashflashLength, dev, kCrashBlockBytes, &kCrashAllocators) != 0)
    return;
  // Set before the ioctls below, because seek() and close() work only with a handle.
  handle_ = &file_;
  long end = -1;
  if (file_.ioctl(&file_, kRawAccessMode, kRawReadWrite, 0) != 0 || file_.ioctl(&file_, kRawSeek, 0, 2) != 0 ||
      file_.ioctl(&file_, kRawTell, reinterpret_cast<intptr_t>(&end), 0) != 0 || end < 0 || seek(0) != 0) {
    close();
    return;
  }
  size_ = end;
}

int CrashFsFlashFileBarebone::seek(long position) {
  if (!handle_) return -1;
  return handle_->ioctl(handle_, kRawSeek, position, 0) == 0 ? 0 : -1;
}

size_t CrashFsFlashFileBarebone::read(void* buffer, size_t itemSize, size_t count) {
  if (!handle_ || itemSize == 0) return 0;
  // A short transfer counts whole items only: 10 bytes with an itemSize of 4 give 2.
  const long n = handle_->read(handle_, buffer, static_cast<long>(itemSize * count));
  return n > 0 ? static_cast<size_t>(n) / itemSize : 0;
}

size_t CrashFsFlashFileBarebone::write(const void* buffer, size_t itemSize, size_t count) {
  if (!handle_ || itemSize == 0) return 0;
  const long n = handle_->write(handle_, buffer, static_cast<long>(itemSize * count));
  return n > 0 ? static_cast<size_t>(n) / itemSize : 0;
}

long CrashFsFlashFileBarebone::tell() {
  if (!handle_) return -1;
  long position = -1;
  return handle_->ioctl(handle_, kRawTell, reinterpret_cast<intptr_t>(&position), 0) == 0 ? position : -1;
}

int CrashFsFlashFileBarebone::erase() {
  if (!handle_ || seek(0) != 0) return 1;
  static const auto kErased = [] {
    std::array<uint8_t, 512> bytes;
    bytes.fill(0xFF);
    return bytes;
  }();
  // Chunks of 512 bytes, the last cut to what is left: a size of 1300 gives 512, 512 and 276.
  for (long done = 0; done < size_;) {
    const long n = size_ - done < static_cast<long>(kErased.size()) ? size_ - done : static_cast<long>(kErased.size());
    if (handle_->write(handle_, kErased.data(), n) != n) return 1;
    done += n;
    // A block write-back erases and programs a whole 64 KiB block.
    if (done % kCrashBlockBytes == 0) cal::cpudriver::kickSystemWatchdog();
  }
  return seek(0) == 0 ? 0 : 1;
}

int CrashFsFlashFileBarebone::close() {
  if (!handle_) return -1;
  const int e = handle_->ioctl(handle_, kRawClose, 0, 0);
  handle_ = nullptr;
  return e == 0 ? 0 : -1;
}

cc::pmr::unique_ptr<CrashFs::FileImpl> CrashFsBarebone::open() {
  auto file = cc::pmr::make_unique<CrashFsFlashFileBarebone>(resource_, resource_);
  file->openRegion();
  return cc::pmr::unique_ptr<CrashFs::FileImpl>(std::move(file));
}

}  // namespace cal::fs
