// One-erase-block write-back cache over the NOR driver for the raw regions.
#include "cal/flash/RawFlash.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cal::flash {

namespace {

constexpr int kEio = 5, kEnxio = 6, kEnomem = 12, kEbusy = 16, kEinval = 22;
constexpr uint32_t kSector = kQspiSectorSize;
// Bits of a sector slot's flag byte: kLoaded means the RAM copy is usable, kDirty that it still
// has to be programmed.
constexpr uint8_t kLoaded = 0x01, kDirty = 0x02;

int g_openCount = 0;
RawDeviceSource g_deviceSource = nullptr;

void* heapAllocate(size_t bytes, void*) { return std::malloc(bytes); }
void heapRelease(void* p, void*) { std::free(p); }
const RawAllocators kHeap = {heapAllocate, heapRelease, nullptr};

long fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// State of one open region. The record, the block buffer and the flag bytes share a single
// allocation, so one release frees all three. position and cachedBlock count from the region's
// start; start is added only when a flash address is formed.
struct BlockCache {
  QspiDevice* device;
  RawAllocators allocators;
  uint32_t start, length, blockSize, sectorsPerBlock;
  // All false after creation, so reads and writes are refused until kRawAccessMode grants them.
  // discard makes flushBlock program nothing.
  bool canRead, canWrite, discard;
  bool counted;  // opened through the module
  int64_t position;
  int64_t cachedBlock;  // region offset of the cached block, -1 none
  uint8_t* block;
  uint8_t* flags;  // per sector slot: loaded, dirty
};

namespace {

const NorChipDriver* driverOf(BlockCache& c) { return c.device ? c.device->driver : nullptr; }

// Drops the cached block without writing it back, so a caller that wants to keep dirty slots must
// run flushBlock first.
void forget(BlockCache& c) {
  std::memset(c.flags, 0, c.sectorsPerBlock);
  c.cachedBlock = -1;
}

uint8_t* slotData(BlockCache& c, uint32_t slot) { return c.block + static_cast<size_t>(slot) * kSector; }

// Flash address of a sector slot of the cached block; false when it lies outside the region.
bool sectorAddress(const BlockCache& c, uint32_t slot, uint32_t& address) {
  uint64_t offset = static_cast<uint64_t>(c.cachedBlock) + uint64_t{slot} * kSector;
  if (offset + kSector > c.length) return false;
  address = c.start + static_cast<uint32_t>(offset);
  return true;
}

// Overwrites the slot's buffer with flash content, so it must not run on a slot whose new data is
// still wanted.
int loadSlot(BlockCache& c, uint32_t slot) {
  const NorChipDriver* d = driverOf(c);
  if (!d || !d->readSector) return kEnxio;
  uint32_t address = 0;
  if (!sectorAddress(c, slot, address)) return kEinval;
  if (d->readSector(*c.device, address, slotData(c, slot)) != 0) return kEio;
  c.flags[slot] |= kLoaded;
  return 0;
}

// Programming can only clear bits: new data fits over the flash when new == old AND new.
int fitsWithoutErase(BlockCache& c, uint32_t slot, bool& fits) {
  const NorChipDriver* d = driverOf(c);
  if (!d || !d->readSector) return kEnxio;
  uint32_t address = 0;
  if (!sectorAddress(c, slot, address)) return kEinval;
  uint8_t old[kSector];
  if (d->readSector(*c.device, address, old) != 0) return kEio;
  const uint8_t* now = slotData(c, slot);
  fits = true;
  // Old 0xF0 and new 0x30 fit, as 0x30 & 0xF0 is 0x30. New 0x31 gives 0x30, not 0x31: bit 0 would
  // have to go from 0 to 1, which takes an erase.
  for (uint32_t i = 0; i < kSector && fits; ++i) fits = (now[i] & old[i]) == now[i];
  return 0;
}

bool allErased(const uint8_t* p) {
  for (uint32_t i = 0; i < kSector; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// Writes the cached block back: 0 or an errno value. Dirty slots stay dirty on failure.
int flushBlock(BlockCache& c) {
  if (c.cachedBlock < 0) return 0;
  // Nothing is programmed in this mode. Clearing kLoaded makes the next read of a slot fetch it
  // from flash again.
  if (c.discard) {
    for (uint32_t s = 0; s < c.sectorsPerBlock; ++s) c.flags[s] &= static_cast<uint8_t>(~kLoaded);
    return 0;
  }
  const NorChipDriver* d = driverOf(c);
  bool needErase = false;
  bool anyDirty = false;
  // One dirty slot that does not fit is enough to decide for an erase, so the search stops there.
  for (uint32_t s = 0; s < c.sectorsPerBlock && !needErase; ++s) {
    if (!(c.flags[s] & kDirty)) continue;
    anyDirty = true;
    bool fits = false;
    if (int e = fitsWithoutErase(c, s, fits)) return e;
    needErase = !fits;
  }
  if (!anyDirty) return 0;
  if (!d || !d->programSector || !d->eraseBlock) return kEnxio;
  if (needErase) {
    // The erase wipes the whole block, so sectors nobody touched must be read into RAM first and
    // marked dirty to be programmed back. A load failure here returns while the flash is still
    // unchanged. A block reaching past the region's end is refused, because its outer sectors
    // could not be restored.
    for (uint32_t s = 0; s < c.sectorsPerBlock; ++s) {
      uint32_t address = 0;
      if (!sectorAddress(c, s, address)) return kEinval;
      if (!(c.flags[s] & kLoaded)) {
        if (int e = loadSlot(c, s)) return e;
      }
      c.flags[s] |= kDirty;
    }
    if (d->eraseBlock(*c.device, c.start + static_cast<uint32_t>(c.cachedBlock)) != 0) return kEio;
  }
  for (uint32_t s = 0; s < c.sectorsPerBlock; ++s) {
    if (!(c.flags[s] & kDirty)) continue;
    // An erased block already holds an all-0xFF sector.
    if (needErase && allErased(slotData(c, s))) continue;
    uint32_t address = 0;
    if (!sectorAddress(c, s, address)) return kEinval;
    if (d->programSector(*c.device, address, slotData(c, s)) != 0) return kEio;
    // Cleared slot by slot, so when a later sector fails, a repeated flush skips this one unless
    // it has to erase again. kLoaded stays set, keeping the RAM copy available for that case.
    c.flags[s] &= static_cast<uint8_t>(~kDirty);
  }
  for (uint32_t s = 0; s < c.sectorsPerBlock; ++s) c.flags[s] = 0;
  return 0;
}

// Walks a read or a write in sector pieces through the cache.
long transfer(RawFile* file, uint8_t* in, const uint8_t* out, long length) {
  if (!file || !file->cache) return fail(kEinval);
  BlockCache& c = *file->cache;
  // The direction follows from out: rawRead passes it as null. A write with a null buffer
  // therefore counts as a read here, and the next check refuses it for any length above zero.
  if (length < 0 || (out ? !c.canWrite : !c.canRead)) return fail(kEinval);
  if (length > 0 && (in ? in : out) == nullptr) return fail(kEinval);
  if (c.position > INT64_MAX - length) return fail(kEinval);
  long done = 0;
  while (done < length) {
    // Running into the region's end gives a short count if something was moved. Starting at the
    // end is an error rather than a count of 0.
    if (c.position >= c.length) {
      if (done) break;
      return fail(kEinval);
    }
    const uint32_t pos = static_cast<uint32_t>(c.position);
    const int64_t blockOffset = pos - pos % c.blockSize;
    if (blockOffset != c.cachedBlock) {
      // The old block must be written back before forget clears its flags. If that fails, it stays
      // cached with its dirty slots, and position stays behind the pieces already moved.
      if (int e = flushBlock(c)) return fail(e);
      forget(c);
      c.cachedBlock = blockOffset;
    }
    // With 64 KiB blocks, position 0x12345 lies in the block at 0x10000: sector 145 of the region,
    // slot 145 % 128 = 17, byte 325 of that sector. At most 187 bytes then go in this piece.
    const uint32_t slot = (pos / kSector) % c.sectorsPerBlock;
    const uint32_t inSector = pos % kSector;
    uint32_t n = kSector - inSector;
    if (static_cast<long>(n) > length - done) n = static_cast<uint32_t>(length - done);
    if (n > c.length - pos) n = c.length - pos;
    // A write covering a full sector replaces all of its bytes, so reading the flash first would
    // be wasted. A partial write needs the load, or the rest of the sector would be programmed
    // from stale buffer content.
    const bool whole = out && inSector == 0 && n == kSector;
    if (!(c.flags[slot] & kLoaded) && !whole) {
      if (int e = loadSlot(c, slot)) return fail(e);
    }
    uint8_t* data = slotData(c, slot) + inSector;
    if (out) {
      std::memcpy(data, out + done, n);
      c.flags[slot] |= kLoaded | kDirty;
    } else {
      std::memcpy(in + done, data, n);
    }
    c.position += n;
    done += n;
  }
  return done;
}

void destroy(BlockCache* c) {
  // Copied out first, because the allocator table lives inside the memory being released. Nothing
  // is written back here; kRawClose flushes beforehand.
  RawAllocators a = c->allocators;
  a.release(c, a.context);
}

// Moves only the position; the cached block stays until a transfer needs another one. The result
// may be anything from 0 to length inclusive. In a region of 0x40000 bytes, origin 2 with offset
// -0x200 gives 0x3FE00.
int seek(BlockCache& c, long offset, long origin) {
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = c.position;
      break;
    case 2:
      if (offset > 0) return kEinval;
      base = c.length;
      break;
    default:
      return kEinval;
  }
  // Checked before adding: an offset from outside must not overflow the sum.
  if (offset < -base || offset > int64_t{c.length} - base) return kEinval;
  c.position = base + offset;
  return 0;
}

int eraseRegion(BlockCache& c) {
  // Unwritten data is dropped on purpose: flushing it later would put old content back into the
  // erased region.
  forget(c);
  const NorChipDriver* d = driverOf(c);
  if (!d || !d->eraseBlock) return kEnxio;
  for (uint64_t offset = 0; offset < c.length; offset += c.blockSize) {
    // A tail shorter than a block is refused, since erasing it would also wipe flash beyond the
    // region.
    if (offset + c.blockSize > c.length) return kEinval;
    if (d->eraseBlock(*c.device, c.start + static_cast<uint32_t>(offset)) != 0) return kEio;
  }
  return 0;
}

}  // namespace

BlockCache* blockCacheCreate(uint32_t start, uint32_t length, QspiDevice* device, uint32_t blockSize,
                             const RawAllocators* allocators) {
  if (!device) {
    errno = kEnxio;
    return nullptr;
  }
  if (blockSize < kSector || blockSize % kSector != 0 || blockSize > 0x7FFFFF) {
    errno = kEio;
    return nullptr;
  }
  const RawAllocators& a = allocators ? *allocators : kHeap;
  const uint32_t sectors = blockSize / kSector;
  // Layout: record, then blockSize data bytes, then one flag byte per sector. A 64 KiB block has
  // 128 flag bytes.
  const size_t bytes = sizeof(BlockCache) + blockSize + sectors;
  void* memory = a.allocate(bytes, a.context);
  if (!memory) {
    errno = kEnomem;
    return nullptr;
  }
  auto* c = new (memory) BlockCache{};
  c->device = device;
  c->allocators = a;
  c->start = start;
  c->length = length;
  c->blockSize = blockSize;
  c->sectorsPerBlock = sectors;
  c->position = 0;
  c->block = static_cast<uint8_t*>(memory) + sizeof(BlockCache);
  c->flags = c->block + blockSize;
  forget(*c);
  return c;
}

// On failure the file is left untouched and errno comes from blockCacheCreate. The cache starts
// with counted false, so closing such a region does not change the module's counter.
int rawRegionOpen(RawFile& file, uint32_t start, uint32_t length, QspiDevice* device, uint32_t blockSize,
                  const RawAllocators* allocators) {
  BlockCache* c = blockCacheCreate(start, length, device, blockSize, allocators);
  if (!c) return -1;
  file.cache = c;
  file.ioctl = bootflash_ioctl;
  file.read = rawRead;
  file.write = rawWrite;
  return 0;
}

long rawRead(RawFile* file, void* buffer, long length) {
  return transfer(file, static_cast<uint8_t*>(buffer), nullptr, length);
}

long rawWrite(RawFile* file, const void* buffer, long length) {
  return transfer(file, nullptr, static_cast<const uint8_t*>(buffer), length);
}

// Each case leaves an error number in e, turned into -1 with errno at the end. After kRawClose the
// file has no cache, so further requests and transfers fail with kEinval.
int bootflash_ioctl(RawFile* file, int request, intptr_t a, intptr_t b) {
  if (!file || !file->cache) return static_cast<int>(fail(kEinval));
  BlockCache& c = *file->cache;
  int e = 0;
  switch (request) {
    case kRawErase:
      e = (a != 0 || !c.canWrite) ? kEinval : eraseRegion(c);
      break;
    case kRawClose: {
      e = flushBlock(c);
      // The region is closed even when the last write-back failed: a region stuck open would lock out
      // both regions until the next boot.
      if (c.counted) --g_openCount;
      destroy(&c);
      file->cache = nullptr;
      break;
    }
    case kRawFlush:
      e = flushBlock(c);
      break;
    case kRawSeek:
      e = seek(c, static_cast<long>(a), static_cast<long>(b));
      break;
    case kRawTell:
      if (!a) {
        e = kEinval;
        break;
      }
      *reinterpret_cast<long*>(a) = static_cast<long>(c.position);
      break;
    case kRawAccessMode:
      // Only the low two bits select the mode, and the value 3 is refused. Rights add up over
      // repeated requests; none is taken back.
      switch (a & 3) {
        case kRawWriteOnly:
          c.canWrite = true;
          break;
        case kRawReadWrite:
          c.canRead = c.canWrite = true;
          break;
        case kRawReadOnly:
          c.canRead = true;
          c.discard = true;
          break;
        default:
          e = kEinval;
      }
      break;
    default:
      e = kEinval;
  }
  if (e) return static_cast<int>(fail(e));
  return 0;
}

namespace {

// Sets up only what chip 0's record still lacks, so a device that already has a driver is reused
// without probing again.
QspiDevice* defaultDevice() {
  QspiDevice* dev = qspiDevice(0);
  if (!dev->ops) qspiInstall(*dev, 0);
  if (!dev->driver) {
    if (qspiInitialise(*dev) != 0 || qspiProbe(*dev) != 0) return nullptr;
  }
  return dev;
}

}  // namespace

int DvrsModule(int request, void* argument) {
  if (request != kRawOpenRequest || !argument) return 0;
  auto* open = static_cast<RawOpen*>(argument);
  if (!open->name || !open->file) return 0;
  uint32_t start, length;
  if (std::strcmp(open->name, "bootflash") == 0) {
    start = kBootflashStart;
    length = kBootflashLength;
  } else if (std::strcmp(open->name, "crashflash") == 0) {
    start = kCrashflashStart;
    length = kCrashflashLength;
  } else {
    return 0;
  }
  // Both names share one counter because the regions overlap: crashflash, 0x220000 to 0x260000, is
  // the end of bootflash. Two caches over the same sectors could overwrite each other's data.
  // Unknown names have already returned 0, even while a region is open.
  if (g_openCount > 0) return static_cast<int>(fail(kEbusy));
  QspiDevice* dev = g_deviceSource ? g_deviceSource() : defaultDevice();
  // A null device needs no check of its own: blockCacheCreate rejects it with errno 6. The counter
  // goes up only after success, so a failed open does not block the next one.
  if (rawRegionOpen(*open->file, start, length, dev, kQspiBlockSize, nullptr) != 0) return -1;
  open->file->cache->counted = true;
  ++g_openCount;
  return 1;
}

void dvrsSetDeviceSource(RawDeviceSource source) { g_deviceSource = source; }

int dvrsOpenCount() { return g_openCount; }

// Resets the bookkeeping only: caches still open are neither flushed nor freed. The device source
// has to be set again, otherwise defaultDevice is used.
void dvrsResetForBoot() {
  g_openCount = 0;
  g_deviceSource = nullptr;
}

}  // namespace cal::flash
