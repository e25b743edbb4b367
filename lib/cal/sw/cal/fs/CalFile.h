// Plain file API of the platform layer over the file-system kit. Results follow the runtime
// library: 0 or a count on success, -1 or null with errno on failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "xfs/xfs.h"

#ifdef __cplusplus
extern "C" {
#endif

file_TFS *CalFopen(const char *path, const char *mode);
int CalFclose(file_TFS *stream);
int CalFflush(file_TFS *stream);
size_t CalFread(void *buffer, size_t size, size_t count, file_TFS *stream);
size_t CalFwrite(const void *buffer, size_t size, size_t count, file_TFS *stream);
int CalFseek(file_TFS *stream, long offset, int origin);
long CalFtell(file_TFS *stream);

int CalMkdir(const char *path, uint32_t mode);
int CalStat(const char *path, stat_TFS *st);
dir_TFS *CalOpenDir(const char *path);
dirent_TFS *CalReadDir(dir_TFS *dir, stat_TFS *st);
int CalCloseDir(dir_TFS *dir);

int CalIsDir(const char *path);
int CalFileExists(const char *path);
int CalRemove(const char *path);
int CalSync(const char *path);
int CalRmdirRecursive(const char *path);

#ifdef __cplusplus
}
#endif
