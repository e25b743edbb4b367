// QSPI NOR flash driver: the quad-SPI controller in manual mode with two stacked chips, and the chip
// drivers (identification, quad set-up, read, program, erase) that the flash translation layer, the
// raw flash regions and the crash dump use.
//
// Results: 0 success; negative values are failures (-1 general, -2 transfer / address / extended-address
// failure, -3 erase error of the chips that report one). Addresses are byte offsets inside one chip.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cal::flash {

constexpr uint32_t kQspiSectorSize = 512;
constexpr uint32_t kQspiPageSize = 256;
constexpr uint32_t kQspiBlockSize = 0x10000;  // erase block

constexpr uint32_t kQspiReferenceHz = 108333333;
constexpr uint32_t kQspiPllHz = 1000000000;

// Largest single controller transfer: a sector read (command, address, 4 filler bytes, 512 data).
constexpr size_t kQspiMaxTransfer = kQspiSectorSize + 8;

struct QspiDevice;

// Controller operation table; one per device record. The kernel-free table used by the crash dump
// differs only in acquire / release (no lock) and delay (busy wait on the global timer).
struct QspiOps {
  bool kernelFree;  // polled table: no lock, no sleeps, nothing cached trusted
  int (*initialise)(QspiDevice& dev, uint32_t referenceHz, uint32_t pllHz);
  int (*acquire)(QspiDevice& dev);
  int (*release)(QspiDevice& dev);
  int (*delay)(QspiDevice& dev, uint32_t microseconds);
  // 1 to 4 bytes through the 1-, 2-, 3-byte and word transmit registers.
  int (*transferSmall)(QspiDevice& dev, const uint8_t* tx, uint8_t* rx, size_t n);
  // Any length through the transmit and receive queues.
  int (*transfer)(QspiDevice& dev, const uint8_t* tx, uint8_t* rx, size_t n);
  uint32_t (*getClock)(QspiDevice& dev);
  int (*setClock)(QspiDevice& dev, uint32_t hz);
  uint32_t (*referenceClock)(QspiDevice& dev);
  int (*getChipSelect)(QspiDevice& dev);
  int (*setChipSelect)(QspiDevice& dev, int chip);
  void (*registerDump)(QspiDevice& dev);
};

// Register masks a chip family checks during quad set-up.
struct NorRegisterMasks {
  uint8_t quadEnable;    // status (or configuration) bit that enables quad I/O
  uint8_t dummyCycles;   // configuration bits that must be clear (Macronix)
  uint8_t verify;        // mask under which a register write is read back
};

// Filled by identification.
struct NorChip {
  const char* name = nullptr;
  uint8_t manufacturer = 0;
  uint8_t memoryType = 0;
  uint8_t capacityCode = 0;  // capacity = 1 << capacityCode
  uint32_t pageSize = kQspiPageSize;
  NorRegisterMasks masks{};
  uint32_t programPolls = 0;
  uint32_t programErasePolls = 0;
  uint32_t chipErasePolls = 0;
  uint32_t registerWritePolls = 0;
  uint8_t pageProgram = 0x32;

  uint32_t capacity() const { return capacityCode ? (1u << capacityCode) : 0; }
};

struct NorChipDriver;

// The operations whose end a chip family waits for and checks its own way.
enum class NorOperation { Program, EraseBlock, EraseChip };

// Device record: one per chip select.
struct QspiDevice {
  const QspiOps* ops = nullptr;
  int chipSelect = 0;
  uint32_t clockWanted = 0;
  NorChip chip{};
  const NorChipDriver* driver = nullptr;  // set by a successful identification
  bool writeRestricted = false;
  int ear = -1;  // cached extended-address register value, -1 not read yet
  uint8_t tx[kQspiMaxTransfer]{};
  uint8_t rx[kQspiMaxTransfer]{};
};

// What a chip family does differently inside the operations all families share.
struct NorFamilyTraits {
  bool extendedAddress;  // addresses from 16 MiB on go through the extended-address register
  bool earWriteEnable;   // writing that register takes write enable and a wait for the write
  uint32_t readHz;       // serial clock of reads
  uint32_t writeHz;      // serial clock of programs and block erases
  int (*waitIdle)(QspiDevice& dev);                   // before a program or erase
  int (*complete)(QspiDevice& dev, NorOperation op);  // after one: its end and its result
};

// Chip driver: every operation takes the controller lock around its work.
struct NorChipDriver {
  const char* family;
  NorFamilyTraits traits;
  // 0 when the chip is this family's (descriptor filled, quad mode set up); -1 otherwise.
  int (*identify)(QspiDevice& dev);
  int (*programSector)(QspiDevice& dev, uint32_t address, const uint8_t* data);  // 512 bytes
  int (*programWord)(QspiDevice& dev, uint32_t address, uint32_t value);         // MSB first
  int (*readSector)(QspiDevice& dev, uint32_t address, uint8_t* data);
  int (*readSectors)(QspiDevice& dev, uint32_t address, uint8_t* data, uint32_t count);  // -1 for 0
  int (*readWord)(QspiDevice& dev, uint32_t address, uint32_t* value);
  int (*readByte)(QspiDevice& dev, uint32_t address, uint8_t* value);
  int (*sectorErased)(QspiDevice& dev, uint32_t address);  // 1 all 0xFF, 0 not, < 0 read failure
  int (*clearBits)(QspiDevice& dev, uint32_t address, uint8_t keep);  // byte &= keep
  int (*replaceByte)(QspiDevice& dev, uint32_t address, uint8_t value);
  int (*eraseBlock)(QspiDevice& dev, uint32_t address);  // the 64 KiB block holding address
  int (*restrictWrite)(QspiDevice& dev);                  // null: the family has none
  int (*chipErase)(QspiDevice& dev);
  // Byte ranges of any length and alignment (split at pages and transfer sizes).
  int (*read)(QspiDevice& dev, uint32_t address, uint8_t* data, size_t length);
  int (*program)(QspiDevice& dev, uint32_t address, const uint8_t* data, size_t length);
  // 32-byte units (the second family only, else null).
  int (*programUnit)(QspiDevice& dev, uint32_t address, const uint8_t* data);
  int (*unitErased)(QspiDevice& dev, uint32_t address);  // 1 all 0xFF, 0 not, < 0 read failure
};

// The chip drivers in probing order, ended by null.
extern const NorChipDriver* const kNorChipDrivers[];

// The device records of chip 0 and chip 1 (null for others).
QspiDevice* qspiDevice(int chip);

// The controller lock, created once (a recursive kernel mutex). 0 or the kernel's error.
int qspiCreateLock();

// Installs the controller operation table that runs under the kernel and selects the chip.
void qspiInstall(QspiDevice& dev, int chip);
// Installs the polled, kernel-free table (crash path) and selects the chip.
void qspiInstallKernelFree(QspiDevice& dev, int chip);

// Initialises the controller (once per boot under the kernel; every call in the kernel-free table).
int qspiInitialise(QspiDevice& dev);

// Tries the chip drivers in order; 0 when one accepts the chip (dev.driver set), -2 otherwise.
int qspiProbe(QspiDevice& dev);

// Reads the JEDEC identification without configuring anything: capacity in bytes, 0 on failure.
uint32_t qspiProbeCapacity(QspiDevice& dev);

// The driver's delay under the kernel: below a millisecond the task only yields, else it sleeps; a
// failed sleep is fatal (200). Other drivers that wait the same way use it too.
int qspiDelayUs(uint32_t us);

// Forgets what the driver keeps for a boot (controller set-up, device records, the lock): a new boot of
// the simulated board in the same process.
void qspiResetForBoot();

// Fatal failures of the controller lock and sleeps (codes 101, 102, 200): the file-system port's error
// hook is installed here; without one the program aborts.
using QspiFatalHandler = void (*)(long code, long argument);
void qspiSetFatalHandler(QspiFatalHandler handler);

// Where the driver's messages go (default: the console through stdout).
using QspiPrinter = void (*)(const char* text);
void qspiSetPrinter(QspiPrinter printer);

// Clock settings for a wanted frequency.
struct QspiClockSetting {
  uint32_t dividerWord;  // clock block's quad-SPI clock control (divider, IO PLL source, clock on)
  uint32_t configWord;   // controller configuration word
  uint32_t divider;      // clock block divider 1..63
  uint32_t baud;         // controller divisor 2..256
  uint32_t hz;           // resulting serial clock
};
QspiClockSetting qspiClockFor(uint32_t wantedHz, uint32_t referenceHz, uint32_t pllHz);

}  // namespace cal::flash
