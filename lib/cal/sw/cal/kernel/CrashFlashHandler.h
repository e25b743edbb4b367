// The crash dump: a minimal file interface onto the "crashflash" region and the writer that keeps the
// dump's header and buffers the report text. Everything is allocated from the crash memory.
//
// Dump layout (little-endian): state u16 (1), sequence u16 (1..0xFFFE), text length u32 (0xFFFFFFFF
// while being written), flags u8 (bit 1 cleared when complete, bit 0 set until read), then the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pmr/memory_resource.h"

namespace cal::fs {

class CrashFs {
 public:
  class FileImpl {
   public:
    virtual ~FileImpl() = default;
    virtual bool isOpen() = 0;
    virtual int seek(long position) = 0;
    virtual size_t read(void* buffer, size_t itemSize, size_t count) = 0;
    virtual size_t write(const void* buffer, size_t itemSize, size_t count) = 0;
    virtual long size() = 0;
    virtual long tell() = 0;
    virtual bool eof() = 0;
    virtual int erase() = 0;
    virtual int close() = 0;
  };

  virtual ~CrashFs() = default;
  virtual cc::pmr::unique_ptr<FileImpl> open() = 0;
};

// Makes the crash file system from the crash memory; the flash side installs it.
using CrashFsFactory = cc::pmr::unique_ptr<CrashFs> (*)(cc::pmr::memory_resource* resource);
void setCrashFsFactory(CrashFsFactory factory);
CrashFsFactory crashFsFactory();

}  // namespace cal::fs

namespace cal::cpudriver {

struct CrashDumpHeader {
  uint16_t state = 1;
  uint16_t sequence = 0;
  uint32_t length = 0xFFFFFFFF;
  uint8_t flags = 0xFF;
};

constexpr uint8_t kCrashFlagIncomplete = 0x02;
constexpr uint8_t kCrashFlagUnread = 0x01;

// The sequence number of the dump that follows one numbered old (1 to 0xFFFE, wrapping to 1).
uint16_t nextCrashSequence(uint16_t old);

class CrashFlashHandler {
 public:
  class Writer {
   public:
    Writer(cal::fs::CrashFs* fs, cc::pmr::memory_resource* resource, size_t bufferSize = 100);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void putc(char c);
    // Opens the dump and writes a fresh header, once.
    void init();
    // Writes what is left and completes the header; true when the file closed without error.
    bool close();

    // The first problem met, or null.
    const char* status() const { return status_; }
    const CrashDumpHeader& header() const { return header_; }

   private:
    void flush();
    void setStatus(const char* text);
    void dropFile();
    bool readOldHeader(CrashDumpHeader& old);
    bool writeHeader();

    cal::fs::CrashFs* fs_;
    cc::pmr::unique_ptr<cal::fs::CrashFs::FileImpl> file_;
    cc::pmr::memory_resource* bufferResource_;
    char* start_;
    char* pos_;
    char* end_;
    bool initialised_ = false;
    const char* status_ = nullptr;
    CrashDumpHeader header_;
  };
};

}  // namespace cal::cpudriver
