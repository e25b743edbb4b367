// Small services shared by the whole library: files, hex text, strings, wiping secrets.
#pragma once

#include <string>
#include <vector>

#include "kesh/error.h"

namespace kesh {

// This file name reads standard input and writes standard output.
constexpr const char* kStandardIoPath = "__MAGIC_STANDARD_IO__";

bool file_exists(const std::string& path);
std::vector<unsigned char> readfile(const char* path);
void writefile(const char* path, const void* data, unsigned length);
void writefile(const char* path, const std::vector<unsigned char>& data);
int mkdir_for_path(const char* path);

std::string to_hex(const void* data, unsigned length);
std::string hexd(const void* data, unsigned length);
void hexdump(const void* data, unsigned length);

std::string fmt(const char* format, ...) KESH_PRINTF(1, 2);
std::vector<std::string> split(const std::string& text, char delimiter);
bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
std::string strip_suffix(const std::string& text, const std::string& suffix);
bool wildcard_match(const char* pattern, const char* text);

void secure_wipe(void* area, unsigned length);

}  // namespace kesh
