// The file-system kit's operating-system port on the platform's kernel services: its locks
// (xfs/xfs_port.h), per-task ids and working directory, print and fatal-error hooks.
#pragma once

#include <stdint.h>

extern "C" {

// Set by start-up once the console logger is installed: kit messages then go to the log system.
void TargetXFSSetPrintHook(int on);

void FsGetId(uint16_t *first, uint16_t *second);
void FsSaveCWD(uint32_t word1, uint32_t word2);
// 1 while any task's saved working directory is this pair (and when the walk cannot be done).
int FsCwdInUse(uint32_t word1, uint32_t word2);

}  // extern "C"
