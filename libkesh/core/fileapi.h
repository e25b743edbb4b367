// The library's one door to the platform's plain file API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesh::lib::fs {

struct file;  // a stream of the platform's file API

file* open(const char* path, const char* mode);
size_t read(void* buf, size_t len, file* f);
size_t write(const void* buf, size_t len, file* f);
int seek(file* f, long offset, int origin);
long tell(file* f);
int close(file* f);
// Puts what was written on the medium.
int flush(file* f);

bool file_exists(const char* path);  // exists and is not a folder
bool is_dir(const char* path);
int mkdir(const char* path);
// Size of the file at path; -1 when its status cannot be read.
long long file_size(const char* path);
int sync(const char* path);
int remove(const char* path);

}  // namespace kesh::lib::fs
