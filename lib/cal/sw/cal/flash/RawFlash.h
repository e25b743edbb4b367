// Raw flash regions "bootflash" (0x000000, 0x260000 bytes) and "crashflash" (0x220000, 0x40000 bytes) of
// chip 0, opened as plain files of the file-system kit. Reads and writes go through a one-erase-block
// write-back cache onto the NOR driver, so a region can be rewritten in place.
//
// Failures answer -1 with errno: 5 I/O, 6 no device or driver operation, 16 busy, 22 invalid argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cal/flash/QspiNor.h"

namespace cal::flash {

constexpr uint32_t kBootflashStart = 0x000000;
constexpr uint32_t kBootflashLength = 0x260000;
constexpr uint32_t kCrashflashStart = 0x220000;
constexpr uint32_t kCrashflashLength = 0x40000;

// Kit requests.
constexpr int kRawOpenRequest = 20;
enum RawIoctl : int {
  kRawErase = 6,
  kRawClose = 19,
  kRawFlush = 26,
  kRawSeek = 27,
  kRawTell = 32,
  kRawAccessMode = 37,
};
// Access modes of kRawAccessMode (the kit's open flags).
constexpr long kRawReadOnly = 0, kRawWriteOnly = 1, kRawReadWrite = 2;

struct RawAllocators {
  void* (*allocate)(size_t bytes, void* context);  // null on failure
  void (*release)(void* memory, void* context);
  void* context;
};

struct BlockCache;

// The kit's file of an open region.
struct RawFile {
  BlockCache* cache = nullptr;
  // kRawSeek: a = offset, b = origin (0 start, 1 position, 2 end); kRawTell: a = long* out;
  // kRawAccessMode: a = mode; kRawErase: a = 0.
  int (*ioctl)(RawFile* file, int request, intptr_t a, intptr_t b) = nullptr;
  long (*read)(RawFile* file, void* buffer, long length) = nullptr;
  long (*write)(RawFile* file, const void* buffer, long length) = nullptr;
};

int bootflash_ioctl(RawFile* file, int request, intptr_t a, intptr_t b);
long rawRead(RawFile* file, void* buffer, long length);
long rawWrite(RawFile* file, const void* buffer, long length);

// Creates the cache of a region; null with errno 6 without a device, 5 for a block size below 512, not a
// multiple of 512 or above 0x7FFFFF, 12 when the allocation fails. Null allocators: the heap.
BlockCache* blockCacheCreate(uint32_t start, uint32_t length, QspiDevice* device, uint32_t blockSize,
                             const RawAllocators* allocators);
// Opens a region outside the module's open counter (the crash dump): fills the file; 0 or -1 with errno.
int rawRegionOpen(RawFile& file, uint32_t start, uint32_t length, QspiDevice* device, uint32_t blockSize,
                  const RawAllocators* allocators);

// What the kit passes with kRawOpenRequest: the name, and the file to fill.
struct RawOpen {
  const char* name;
  RawFile* file;
};

// Module entry of the kit's module list. For kRawOpenRequest with "bootflash" or "crashflash": 1 with the
// file filled, or -1 with errno (16 while a region is open); 0 for every other request or name.
int DvrsModule(int request, void* argument);

// The device record of "flash0" set up for use (the volume bring-up supplies it); null when none.
using RawDeviceSource = QspiDevice* (*)();
void dvrsSetDeviceSource(RawDeviceSource source);

// Regions open through DvrsModule (0 or 1).
int dvrsOpenCount();
// A new boot of the simulated board: nothing is open.
void dvrsResetForBoot();

}  // namespace cal::flash
