// The kit's SD card layer over the program's host callbacks: identification as the SD physical
// layer has it (reset, interface condition, operating conditions, CID, relative address, CSD,
// select, block length, bus width, full speed) and block transfers.
#include <cerrno>
#include <cstring>

#include "kit_internal.h"
#include "xfs/xfs_port.h"
#include "xfs/xfs_sd.h"

namespace {

// Responses of the physical layer, as the host is asked for them.
constexpr uint32_t kR1 = XFS_SD_RESP_48;
constexpr uint32_t kR1b = XFS_SD_RESP_48_BUSY;
constexpr uint32_t kR2 = XFS_SD_RESP_136 | XFS_SD_NO_INDEX;
// The operating-conditions response carries neither a valid CRC nor its command index, so the host
// must check neither.
constexpr uint32_t kR3 = XFS_SD_RESP_48 | XFS_SD_NO_CRC | XFS_SD_NO_INDEX;
constexpr uint32_t kR6 = XFS_SD_RESP_48;
constexpr uint32_t kR7 = XFS_SD_RESP_48;

constexpr uint32_t kCheckPattern = 0x1AA;      // 2.7-3.6 V and the pattern echoed by CMD8
constexpr uint32_t kOcrWindow = 0x00FF8000;    // 2.7-3.6 V
constexpr uint32_t kOcrHighCapacity = 1u << 30;
constexpr uint32_t kOcrReady = 1u << 31;
constexpr int kReadyTries = 100;                // 10 ms apart: the physical layer's 1 s
constexpr int kBusyTries = 100;                 // programming time of a block, 10 ms apart
// Keeps the byte length in 32 bits too: 65535 blocks of 512 bytes are 33553920 bytes.
constexpr uint32_t kMaxBlocksPerCommand = 65535;  // the host's 16-bit block count
constexpr uint32_t kFullSpeedHz = 25000000;

// With identified and refused both false, the next poll that sees a card identifies it; the two
// are never true together. The volume flag is separate because adding a volume can fail while the
// card itself stays usable.
struct Slot {
  bool taken = false;
  bool identified = false;
  bool refused = false;  // identification failed; tried again after a removal
  bool volume = false;
  xfs_sd_slot slot{};
  xfs_sd_card card{};
  uint32_t errors = 0;
};

Slot g_slots[XFS_SD_SLOTS];
xfs_port::SemHandle g_lock = nullptr;

struct Guard {
  Guard() {
    // Covers a call that comes before sdModule's init request, or the first one after sdReset.
    if (!g_lock) g_lock = xfs_port::semCreate("xfs_sd");
    xfs_port::semPend(g_lock, 1);
  }
  ~Guard() { xfs_port::semPost(g_lock); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

int fail(int err) {
  errno = err;
  return -1;
}

Slot *byName(const char *name) {
  if (!name) return nullptr;
  // Drops one leading slash, so "/x" and "x" find the same slot.
  if (*name == '/') ++name;
  for (Slot &s : g_slots)
    if (s.taken && std::strncmp(s.slot.name, name, sizeof s.slot.name) == 0) return &s;
  return nullptr;
}

// One command; the host's result (0, -1, -2, 116).
int run(Slot &s, uint32_t index, uint32_t argument, uint32_t flags, xfs_sd_command *out = nullptr,
        void *data = nullptr, uint32_t length = 0) {
  xfs_sd_command c{};
  c.index = index;
  c.argument = argument;
  c.flags = flags | (data ? XFS_SD_DATA : 0u);
  c.data = data;
  c.length = length;
  // The slot's error count travels through each command: the host gets the current value and
  // whatever it leaves there is kept, also when the command fails.
  c.errors = s.errors;
  const xfs_sd_host &h = s.slot.host;
  int r;
  if (!data)
    r = h.command(h.ctx, &c);
  else if (index == 24 || index == 25)
    r = h.write_data(h.ctx, &c);
  else
    r = h.read_data(h.ctx, &c);
  s.errors = c.errors;
  if (out) *out = c;
  return r;
}

int appCommand(Slot &s, uint32_t index, uint32_t argument, uint32_t flags, xfs_sd_command *out) {
  // CMD55 announces an application command and is addressed by the card's relative address in the
  // upper 16 bits, which is still 0 until CMD3 has been answered.
  if (int r = run(s, 55, uint32_t(s.card.rca) << 16, kR1)) return r;
  return run(s, index, argument, flags, out);
}

// errno for a host result that is not 0.
int hostFailure(int r) {
  // Only a time-out keeps its own number; -1 and -2 both become XFS_EIO.
  if (r == XFS_ETIMEDOUT) return fail(XFS_ETIMEDOUT);
  return fail(XFS_EIO);
}

int waitWhileBusy(Slot &s) {
  const xfs_sd_host &h = s.slot.host;
  // An idle card costs no delay. A busy one gets 100 delays, about a second, and fails when the
  // 101st look still finds it busy.
  for (int i = 0; h.card_busy(h.ctx); ++i) {
    if (i == kBusyTries) return fail(XFS_ETIMEDOUT);
    h.delay_ms(h.ctx, 10);
  }
  return 0;
}

// Sectors of the card the CSD describes (versions 1 and 2).
uint32_t csdSectors(const uint8_t *csd) {
  // Structure version 2 counts in units of 512 KB, that is 1024 sectors: a size field of 15159
  // gives 15160 * 1024 = 15523840 sectors.
  if ((csd[0] >> 6) == 1) {
    const uint32_t cSize = (uint32_t(csd[7] & 0x3F) << 16) | (uint32_t(csd[8]) << 8) | csd[9];
    return (cSize + 1) * 1024;
  }
  const uint32_t readBlLen = csd[5] & 0x0F;
  const uint32_t cSize = (uint32_t(csd[6] & 0x03) << 10) | (uint32_t(csd[7]) << 2) | (csd[8] >> 6);
  const uint32_t mult = (uint32_t(csd[9] & 0x03) << 1) | (csd[10] >> 7);
  // Version 1 scales by two exponents: size 3751, multiplier 7 and block length 9 give 3752 << 9
  // << 9 = 983564288 bytes, or 1921024 sectors. The product needs 64 bits, since it can reach 4
  // GB.
  const uint64_t bytes = uint64_t(cSize + 1) << (mult + 2) << readBlLen;
  return uint32_t(bytes / XFS_SD_BLOCK);
}

int identify(Slot &s) {
  const xfs_sd_host &h = s.slot.host;
  // Clearing the card also zeroes its relative address, which the application commands before CMD3
  // must carry.
  s.card = xfs_sd_card{};
  s.errors = 0;
  if (h.power(h.ctx, 1) != 0) return fail(XFS_EIO);
  xfs_sd_command c{};
  if (int r = run(s, 0, 0, 0)) return hostFailure(r);
  // Only cards of version 2 and later answer the interface condition.
  const bool v2 = run(s, 8, kCheckPattern, kR7, &c) == 0 && (c.response & 0xFFF) == kCheckPattern;
  uint32_t ocr = 0;
  // The high-capacity bit means something only once the ready bit is set, so it is read after the
  // loop. A card that failed CMD8 is not offered high capacity.
  for (int i = 0; i < kReadyTries && !(ocr & kOcrReady); ++i) {
    if (i) h.delay_ms(h.ctx, 10);
    if (int r = appCommand(s, 41, kOcrWindow | (v2 ? kOcrHighCapacity : 0u), kR3, &c)) return hostFailure(r);
    ocr = c.response;
  }
  if (!(ocr & kOcrReady)) return fail(XFS_ETIMEDOUT);
  s.card.ocr = ocr;
  s.card.high_capacity = (ocr & kOcrHighCapacity) != 0;
  if (int r = run(s, 2, 0, kR2, &c)) return hostFailure(r);
  std::memcpy(s.card.cid, c.r136, sizeof s.card.cid);
  if (int r = run(s, 3, 0, kR6, &c)) return hostFailure(r);
  s.card.rca = uint16_t(c.response >> 16);
  // The card answers CMD9 only while it is not selected, so the CSD has to be read before CMD7.
  if (int r = run(s, 9, uint32_t(s.card.rca) << 16, kR2, &c)) return hostFailure(r);
  std::memcpy(s.card.csd, c.r136, sizeof s.card.csd);
  s.card.sectors = csdSectors(s.card.csd);
  if (int r = run(s, 7, uint32_t(s.card.rca) << 16, kR1b)) return hostFailure(r);
  if (waitWhileBusy(s) != 0) return -1;
  if (int r = run(s, 16, XFS_SD_BLOCK, kR1)) return hostFailure(r);
  // Argument 2 asks for four data lines. The card switches first and the host follows; with the
  // two at different widths, data transfers would fail.
  if (int r = appCommand(s, 6, 2, kR1, &c)) return hostFailure(r);
  if (h.bus_width(h.ctx, 4) != 0) return fail(XFS_EIO);
  s.card.bus_width = 4;
  s.card.clock_hz = h.set_clock(h.ctx, kFullSpeedHz);
  if (s.card.clock_hz < 0 || h.clock(h.ctx, 1) != 0) return fail(XFS_EIO);
  s.card.present = 1;
  return 0;
}

int transfer(Slot &s, bool write, uint32_t first, uint32_t count, uint8_t *buf) {
  if (!s.identified) return fail(XFS_ENXIO);
  // The sum is made in 64 bits so that a large first plus count cannot wrap round to a small value
  // and pass the check.
  if (!buf || uint64_t(first) + count > s.card.sectors) return fail(XFS_EINVAL);
  const xfs_sd_host &h = s.slot.host;
  if (write && h.write_protected(h.ctx)) return fail(XFS_EROFS);
  while (count > 0) {
    // 70000 blocks go out as 65535 and then 4465. If a later part fails, the earlier ones have
    // already been transferred.
    const uint32_t n = count < kMaxBlocksPerCommand ? count : kMaxBlocksPerCommand;
    // High-capacity cards are addressed by block, older ones by byte: block 8 becomes 4096.
    const uint32_t address = s.card.high_capacity ? first : first * XFS_SD_BLOCK;
    const uint32_t index = write ? (n > 1 ? 25 : 24) : (n > 1 ? 18 : 17);
    const int r = run(s, index, address, kR1, nullptr, buf, n * XFS_SD_BLOCK);
    // A multiple-block transfer runs until the card is told to stop, also after a failure.
    const int stop = n > 1 ? run(s, 12, 0, kR1b) : 0;
    // The transfer's own failure is reported ahead of one from the stop command, which may only be
    // its consequence.
    if (r != 0) return hostFailure(r);
    if (stop != 0) return hostFailure(stop);
    if (write && waitWhileBusy(s) != 0) return -1;
    first += n, count -= n, buf += size_t(n) * XFS_SD_BLOCK;
  }
  return 0;
}

int pages(void *buf, uint32_t first, uint32_t count, const char *volume, bool write) {
  // Held for the whole transfer, so a poll cannot drop the card midway; transfers on other slots
  // wait as well.
  Guard g;
  Slot *s = byName(volume);
  if (!s) return fail(XFS_ENXIO);
  return transfer(*s, write, first, count, static_cast<uint8_t *>(buf));
}
int readPages(void *buf, uint32_t first, uint32_t count, const char *volume) {
  return pages(buf, first, count, volume, false);
}
int writePages(void *buf, uint32_t first, uint32_t count, const char *volume) {
  return pages(buf, first, count, volume, true);
}

}  // namespace

namespace xfs {
// Must not run while a Guard is alive, whose destructor would then post a null handle. Nothing is
// powered off and no volume is deleted.
void sdReset() {
  for (Slot &s : g_slots) s = Slot{};
  g_lock = nullptr;
}
}  // namespace xfs

extern "C" {

int sdModule(int request, intptr_t, const char *, xfs_raw_file *) {
  if (request == XFS_REQ_INIT && !g_lock) g_lock = xfs_port::semCreate("xfs_sd");
  return -1;
}

xfs_sd_slot *xfs_sd_take_slot(void) {
  Guard g;
  for (Slot &s : g_slots) {
    if (!s.taken) {
      // The caller fills in the record after this returns. Polling skips the slot until
      // card_present is set, so the name and the other callbacks must be in place by then.
      s = Slot{};
      s.taken = true;
      return &s.slot;
    }
  }
  errno = XFS_ENOSPC;
  return nullptr;
}

void xfs_sd_poll(void) {
  for (int i = 0; i < XFS_SD_SLOTS; ++i) {
    Slot &s = g_slots[i];
    int report = 0;
    {
      Guard g;
      if (!s.taken || !s.slot.host.card_present) continue;
      const xfs_sd_host &h = s.slot.host;
      const bool present = h.card_present(h.ctx) != 0;
      // A refused card is not tried again at every poll; it has to be seen absent once first.
      if (present && !s.identified && !s.refused) {
        if (identify(s) == 0) {
          s.identified = true;
          report = XFS_REQ_MEDIA_INSERTED;
        } else {
          TargetXFSPrintf("SD card in %s not identified (errno %d)\n", s.slot.name, errno);
          s.refused = true;
          h.power(h.ctx, 0);
        }
      } else if (!present && (s.identified || s.refused)) {
        // A refused card was never reported as inserted, so its removal is not reported either.
        if (s.identified) report = XFS_REQ_MEDIA_REMOVED;
        s.identified = s.refused = false;
        s.card = xfs_sd_card{};
        h.power(h.ctx, 0);
      }
    }
    // The volume calls take the kit's lock, which is held around page transfers: never under ours.
    if (report == XFS_REQ_MEDIA_INSERTED && !s.volume)
      s.volume = xfs_add_sector_volume(s.slot.name, s.card.sectors, readPages, writePages) == 0;
    // The flag stays set when the deletion fails, so the next insertion does not add the volume a
    // second time.
    if (report == XFS_REQ_MEDIA_REMOVED && s.volume) s.volume = xfs_del_volume(s.slot.name) != 0;
    // Called without the lock and after the volume step, so the handler may use this layer's
    // calls.
    if (report && s.slot.host.event) s.slot.host.event(s.slot.host.ctx, report, i);
  }
}

int xfs_sd_card_info(const char *name, xfs_sd_card *out) {
  Guard g;
  Slot *s = byName(name);
  // An unknown name, a slot without an identified card and a null out all give XFS_ENOENT.
  if (!s || !s->identified || !out) return fail(XFS_ENOENT);
  *out = s->card;
  return 0;
}

int xfs_sd_read_blocks(const char *name, uint32_t first, uint32_t count, void *buf) {
  return pages(buf, first, count, name, false);
}

int xfs_sd_write_blocks(const char *name, uint32_t first, uint32_t count, const void *buf) {
  // The page callbacks share one signature; a write never changes the caller's buffer.
  return pages(const_cast<void *>(buf), first, count, name, true);
}

}  // extern "C"
