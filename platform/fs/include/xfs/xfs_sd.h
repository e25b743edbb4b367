// The kit's SD card layer: it identifies an inserted card and moves its 512-byte blocks through a
// table of host callbacks that the program supplies for its SD host controller. An identified card
// becomes a volume of 512-byte sectors under the slot's name; insertion and removal are reported
// to the program through the table's event callback (requests 17 and 18 of the module list).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xfs/xfs.h"

#ifdef __cplusplus
extern "C" {
#endif

// Response kind and checks of a command.
#define XFS_SD_RESP_136 0x01u       // long response (CID, CSD)
#define XFS_SD_RESP_48_BUSY 0x02u   // 48 bits, the card signals busy on data line 0
#define XFS_SD_RESP_48 0x04u
#define XFS_SD_NO_CRC 0x08u
#define XFS_SD_DATA 0x10u
#define XFS_SD_NO_INDEX 0x20u

#define XFS_SD_BLOCK 512u
#define XFS_ETIMEDOUT 116

typedef struct xfs_sd_command {
  uint32_t index;     // 0..63
  uint32_t argument;
  uint32_t flags;     // XFS_SD_*
  void *data;         // data commands: up to 512 bytes, or whole 512-byte blocks
  uint32_t length;
  uint32_t response;  // 48-bit responses: the card's 32 status bits
  uint8_t r136[15];   // long responses: bits 127..8, most significant byte first
  uint32_t errors;    // consecutive time-outs, counted by the host
} xfs_sd_command;

// Results: 0 success; commands and transfers -1 with errno 5 on an error, -2 on a DMA error,
// 116 when the host never signalled the end.
typedef struct xfs_sd_host {
  void *ctx;
  int (*power)(void *ctx, int on);
  int (*clock)(void *ctx, int on);
  int32_t (*set_clock)(void *ctx, uint32_t hz);  // the clock set, or -1
  int (*bus_width)(void *ctx, int bits);         // 1 or 4
  int (*card_present)(void *ctx);
  int (*write_protected)(void *ctx);
  int (*card_busy)(void *ctx);
  int (*command)(void *ctx, xfs_sd_command *cmd);
  int (*read_data)(void *ctx, xfs_sd_command *cmd);
  int (*write_data)(void *ctx, xfs_sd_command *cmd);
  void (*event)(void *ctx, int request, int slot);  // 17 inserted, 18 removed
  void (*delay_us)(void *ctx, uint32_t us);
  void (*delay_ms)(void *ctx, uint32_t ms);
} xfs_sd_host;

typedef struct xfs_sd_slot {
  char name[XFS_VOLNAME_MAX + 1];
  xfs_sd_host host;
} xfs_sd_slot;
#define XFS_SD_SLOTS 1

// A free slot, or null with errno 28.
xfs_sd_slot *xfs_sd_take_slot(void);

// What identification found.
typedef struct xfs_sd_card {
  int present;
  int high_capacity;  // block addressing
  uint16_t rca;
  uint32_t ocr;
  uint8_t cid[15];
  uint8_t csd[15];
  uint32_t sectors;
  int32_t clock_hz;
  int bus_width;
} xfs_sd_card;

// One period of the kit's SD task: looks at every filled slot's card-detect, identifies a card
// newly inserted and adds its volume, removes the volume of a card taken out, and reports both.
void xfs_sd_poll(void);
// The card of the named slot; 0, or -1 with errno 2 when no identified card is there.
int xfs_sd_card_info(const char *name, xfs_sd_card *out);
// Block transfers on the named slot's card (single or multiple blocks); 0 or -1 with errno set.
int xfs_sd_read_blocks(const char *name, uint32_t first, uint32_t count, void *buf);
int xfs_sd_write_blocks(const char *name, uint32_t first, uint32_t count, const void *buf);

#ifdef __cplusplus
}
#endif
