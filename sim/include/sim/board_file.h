// The board directory's files as the models keep them: space reserved before a byte is written, so
// that a full disk is one clear error and neither a crash (a mapped page without a block) nor a
// half-written file, and sizes checked before a file is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::board_file {

// A file that cannot be used, with its name and why: "DIR/qspi0.img: No space left on device".
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Opens a file for reading and writing with its first `size` bytes on the disk, making it when
// missing; `old` tells how long it was (0 when made). Bytes past the old end read as zeros. When
// the space is not there, a file it made is removed and one that existed keeps its size. Throws Error.
int open_reserved(const std::filesystem::path& path, uint64_t size, uint64_t* old = nullptr);

// Writes a whole file in place, its space reserved first: on a full disk the old content stays (or
// the file stays missing). Throws Error.
void write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A whole file of at most `max` bytes, nothing when it does not exist. Throws Error for a folder or
// a larger file ("size N is more than the M bytes of `what`") before reading a byte.
std::optional<std::vector<uint8_t>> read(const std::filesystem::path& path, uint64_t max, const std::string& what);

}  // namespace sim::board_file
