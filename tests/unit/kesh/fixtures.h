// Fixtures for the security library's tests: a log capture, host files and the independent tools.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kesh/error.h"
#include "kesh/manifest.h"
#include "kesh/stream.h"

namespace kesh_test {

using bytes = std::vector<unsigned char>;

// Every line the library delivers (threshold: debug), installed before the first test.
struct log_line {
  int level;
  std::string text;
};
std::vector<log_line>& log_lines();
void clear_log();
// The host's noise stands in for the card's (its crypto chip or its programmable logic's seed) in
// programs that run the library without a board; done for every program that links these fixtures.
void feed_host_noise();
// True when a delivered line at the level contains the text.
bool logged(int level, const std::string& text);

// A fresh host folder for one test.
std::string temp_dir();
bytes read_host(const std::string& path);
void write_host(const std::string& path, const bytes& data);
bytes random_bytes(size_t n, unsigned seed);
// Compressible content: words and runs, seeded.
bytes text_bytes(size_t n, unsigned seed);

// Runs a shell command; fails the test when it does not exit 0. Returns its standard output.
// With status: the command's exit status goes there instead of being expected to be 0.
std::string run(const std::string& command, int* status = nullptr);
// Runs one of the image tools (encf.py, vecc.py, lzma_sized.py, manifest.py) with arguments.
std::string tool(const std::string& script, const std::string& args);

std::string hex(const bytes& b);
std::string base64_of_sha256_file(const std::string& path);  // from openssl

// An image set made by the tools from one plain image "app.bin" (LZMA inside ENCF), with the
// given extra component options (",vecc=on").
struct image_set {
  std::string dir;
  bytes plain, key, stored, companion, manifest_doc;
};
image_set make_image_set(size_t size, unsigned seed, const std::string& options = "");

// Loads a component from its stored bytes the way the boot loaders chain the streams (loader,
// decompressor, decryptor, hasher, source). True when the stored bytes match "ehash" and the
// image matches "phash"; the image goes to *image.
bool load_component(kesh::streamer& source, const kesh::manifest::component& c, const bytes& key, bytes* image);

// The text of the kesh::error that fn throws; empty when it throws none.
std::string error_of(const std::function<void()>& fn);

// Reads a stream to its end in pieces of the given size.
bytes drain(kesh::streamer& s, unsigned piece);

// A source over bytes that records every request and hands out at most `cap` bytes a call.
class recording_source : public kesh::stream::memreader {
 public:
  explicit recording_source(const bytes& data, unsigned cap = ~0u) : memreader({data.data(), data.size()}), m_cap(cap) {}
  recording_source(bytes&&, unsigned = ~0u) = delete;  // the bytes must outlive the source
  unsigned read(unsigned char* buffer, unsigned length) override {
    requests.push_back(length);
    return memreader::read(buffer, std::min(length, m_cap));
  }
  std::vector<unsigned> requests;

 private:
  unsigned m_cap;
};

}  // namespace kesh_test
