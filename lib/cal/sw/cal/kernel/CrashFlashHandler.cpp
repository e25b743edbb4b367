/*
 * Writes crash report text to a flash file behind a small header, buffering it in memory from the
 * caller's resource. The first flush runs init if nobody has yet: it opens the file, checks the
 * old dump's header, erases the region and writes a new header. If the region cannot be used, the
 * file is dropped and later text is discarded, with the first problem kept as the status. close
 * comes last, as it stores the text length and clears the incomplete flag.
 */
#include "cal/kernel/CrashFlashHandler.h"

#include <cerrno>

#include "cal/kernel/SystemWatchdog.h"

namespace cal::fs {

namespace {
CrashFsFactory g_factory = nullptr;
}

void setCrashFsFactory(CrashFsFactory factory) { g_factory = factory; }
CrashFsFactory crashFsFactory() { return g_factory; }

}  // namespace cal::fs

namespace cal::cpudriver {

uint16_t nextCrashSequence(uint16_t old) {
  // 0xFFFF would read back as "no dump"; anything out of range starts the count again.
  return old >= 0xFFFE ? 1 : static_cast<uint16_t>(old + 1);
}

// bufferSize must be at least 1, because putc stores the character before it tests for a full
// buffer.
CrashFlashHandler::Writer::Writer(cal::fs::CrashFs* fs, cc::pmr::memory_resource* resource, size_t bufferSize)
    : fs_(fs), bufferResource_(resource) {
  start_ = static_cast<char*>(cc::pmr::detail::acquire(resource, static_cast<uint32_t>(bufferSize), 1));
  pos_ = start_;
  end_ = start_ + bufferSize;
}

CrashFlashHandler::Writer::~Writer() {
  close();
  cc::pmr::detail::release(bufferResource_, start_, static_cast<uint32_t>(end_ - start_), 1);
  file_.reset();
}

void CrashFlashHandler::Writer::setStatus(const char* text) {
  if (!status_) status_ = text;
}

void CrashFlashHandler::Writer::dropFile() {
  if (file_) file_->close();
  file_.reset();
}

void CrashFlashHandler::Writer::putc(char c) {
  *pos_++ = c;
  if (pos_ == end_) flush();
}

void CrashFlashHandler::Writer::flush() {
  if (!initialised_) init();
  const size_t n = static_cast<size_t>(pos_ - start_);
  pos_ = start_;
  if (!file_) {
    errno = EBADF;
    return;
  }
  kickSystemWatchdog();
  const size_t written = file_->write(start_, 1, n);
  kickSystemWatchdog();
  header_.length += static_cast<uint32_t>(written);
}

bool CrashFlashHandler::Writer::readOldHeader(CrashDumpHeader& old) {
  if (!file_ || file_->seek(0) != 0) return false;
  return file_->read(&old.state, 2, 1) == 1 && file_->read(&old.sequence, 2, 1) == 1 &&
         file_->read(&old.length, 4, 1) == 1 && file_->read(&old.flags, 1, 1) == 1;
}

// Written field by field, so the header takes 2 + 2 + 4 + 1 = 9 bytes without the struct's
// padding, and the text follows at offset 9.
bool CrashFlashHandler::Writer::writeHeader() {
  return file_->seek(0) == 0 && file_->write(&header_.state, 2, 1) == 1 &&
         file_->write(&header_.sequence, 2, 1) == 1 && file_->write(&header_.length, 4, 1) == 1 &&
         file_->write(&header_.flags, 1, 1) == 1;
}

void CrashFlashHandler::Writer::init() {
  if (initialised_) return;
  initialised_ = true;  // a fault below must not start the init again
  dropFile();
  if (fs_) file_ = fs_->open();

  uint16_t oldSequence = 0;
  CrashDumpHeader old;
  const bool opened = file_ && file_->isOpen();
  const bool readOk = opened && readOldHeader(old);
  if (opened && !readOk) {
    // The old dump may still be unread: leave the region alone.
    dropFile();
    setStatus("Header read failed");
  } else if (readOk && !(old.state == 0xFFFF && old.sequence == 0xFFFF)) {
    oldSequence = old.sequence;
    // A finished dump has flags 0xFD, with the unread bit still set, and is kept; once that bit is
    // cleared, giving 0xFC, it may be erased.
    if (old.flags & kCrashFlagUnread) {
      dropFile();
      setStatus("Earlier crashdump not read. Skipping overwrite");
    } else {
      kickSystemWatchdog();
      if (file_->erase() != 0) {
        dropFile();
        setStatus("cannot erase earlier read");
      }
    }
  } else {
    kickSystemWatchdog();
    if (!file_ || file_->erase() != 0) {
      dropFile();
      setStatus("cannot erase on new init");
    }
  }

  header_ = CrashDumpHeader{};
  header_.sequence = nextCrashSequence(oldSequence);
  if (file_ && !writeHeader()) {
    dropFile();
    setStatus("Header write failed");
  }
  // The file keeps 0xFFFFFFFF as the mark of an unfinished dump, while this copy counts the text
  // bytes from zero.
  header_.length = 0;
}

bool CrashFlashHandler::Writer::close() {
  if (!initialised_) init();
  if (pos_ != start_) flush();
  header_.flags = static_cast<uint8_t>(header_.flags & ~kCrashFlagIncomplete);
  if (!file_) {
    setStatus("close error");
    return false;
  }
  // Offset 4 skips state and sequence. Length and flags go from all ones to their final values by
  // clearing bits only, which flash can do without another erase.
  if (file_->seek(4) != 0 || file_->write(&header_.length, 4, 1) != 1 || file_->write(&header_.flags, 1, 1) != 1)
    setStatus("CompleteWrite error");
  const int closed = file_->close();
  file_.reset();
  if (closed != 0) {
    setStatus("close error");
    return false;
  }
  return true;
}

}  // namespace cal::cpudriver
