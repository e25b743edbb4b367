/*
 * Captures the library's log, makes seeded test data and runs the outside tools whose results the
 * library is checked against. A static object sets the log sink and feeds the random pool during
 * static initialisation, so tests need no set-up call. make_image_set writes a plain image to a
 * host folder, has a tool build the stored set and reads the results back; load_component takes
 * such bytes through the library's streams. The captured log is shared by the whole process, so a
 * test calls clear_log before the step whose lines it checks.
 */
#include "fixtures.h"

#include "kesh/random.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace kesh_test {
namespace {

std::mutex g_log_lock;

struct install_sink {
  install_sink() {
    kesh::set_logger(nullptr,
                     [](std::shared_ptr<void>, kesh::log_msg_type level, const char* line) {
                       std::lock_guard<std::mutex> guard(g_log_lock);
                       log_lines().push_back({level, line});
                     },
                     kesh::LOG_DEBUG);
    // Fed after the logger is set, so a line logged while feeding is captured too.
    feed_host_noise();
  }
};
const install_sink g_install;

}  // namespace

void feed_host_noise() {
  std::random_device device;
  std::array<unsigned char, 32> noise;
  for (auto& b : noise) b = static_cast<unsigned char>(device());
  kesh::random::sysrand().feed(noise.data(), unsigned(noise.size()));
}

std::vector<log_line>& log_lines() {
  // A local static is built on first use, so a line that arrives while other statics are still
  // being set up finds a ready vector.
  static std::vector<log_line> lines;
  return lines;
}

void clear_log() {
  std::lock_guard<std::mutex> guard(g_log_lock);
  log_lines().clear();
}

bool logged(int level, const std::string& text) {
  std::lock_guard<std::mutex> guard(g_log_lock);
  for (const log_line& l : log_lines())
    if (l.level == level && l.text.find(text) != std::string::npos) return true;
  return false;
}

std::string temp_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // info is null while no test is running, for example in an environment's SetUp; the folder name
  // is then just "kesh".
  return test_support::scratch_dir(info ? "kesh-" + std::string(info->test_suite_name()) + "." + info->name() : "kesh");
}

bytes read_host(const std::string& path) {
  // A file that cannot be opened yields empty bytes and no failure, so its absence shows only in
  // what the caller checks.
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_host(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  bytes b(n);
  // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on every
  // platform; each draw keeps its low 8 bits.
  for (auto& x : b) x = static_cast<unsigned char>(gen());
  return b;
}

bytes text_bytes(size_t n, unsigned seed) {
  static const char* const words[] = {"boot ", "image ", "flash ", "card ", "loader ", "kesh ", "\n", "0000"};
  std::mt19937 gen(seed);
  bytes b;
  b.reserve(n);
  while (b.size() < n) {
    // 8 is the number of entries in words; the two must change together.
    const char* w = words[gen() % 8];
    for (const char* p = w; *p && b.size() < n; ++p) b.push_back(static_cast<unsigned char>(*p));
    // About one word in 16 is followed by a random byte; the length check here and in the loop
    // above keeps the result at exactly n bytes.
    if (gen() % 16 == 0 && b.size() < n) b.push_back(static_cast<unsigned char>(gen()));
  }
  return b;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  // With status, a command ended by a signal gives -1. Without it, a nonzero result is a non-fatal
  // failure, so the output is still returned.
  if (status) {
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  } else {
    EXPECT_EQ(rc, 0) << command;
  }
  return out;
}

std::string tool(const std::string& script, const std::string& args) {
  return run(std::string(KESH_PYTHON) + " " + KESH_TOOLS_DIR + "/" + script + " " + args);
}

std::string hex(const bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string error_of(const std::function<void()>& fn) {
  // Only kesh::error is turned into text; an exception of another type passes on to the caller.
  try {
    fn();
  } catch (const kesh::error& e) {
    return e.what();
  }
  return "";
}

bytes drain(kesh::streamer& s, unsigned piece) {
  bytes out, buf(piece);
  // A short read does not end the loop, only a read of 0 does.
  for (unsigned n; (n = s.read(buf.data(), piece)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

image_set make_image_set(size_t size, unsigned seed, const std::string& options) {
  image_set s{temp_dir(), text_bytes(size, seed), random_bytes(32, seed + 1), {}, {}, {}};
  write_host(s.dir + "/app", s.plain);
  // options is glued straight onto the last component field, so it has to begin with a comma.
  tool("image_set.py", "--out '" + s.dir + "/set' --version " + std::to_string(seed) + " --enckey imgkey --key " +
                           hex(s.key) + " --component name=app.bin,type=bin,file=" + s.dir + "/app,encryption=aes-cbc" +
                           options);
  s.stored = read_host(s.dir + "/set/app.bin");
  s.companion = read_host(s.dir + "/set/app.bin.vecc");
  s.manifest_doc = read_host(s.dir + "/set/META/Morwen.mf");
  return s;
}

bool load_component(kesh::streamer& source, const kesh::manifest::component& c, const bytes& key, bytes* image) {
  kesh::stream::hasher h(&source, kesh::stream::hasher::SHA256);
  kesh::stream::loader l(&h);
  kesh::stream::decryptor dec(nullptr, {key.data(), key.size()}, c.encryption);
  kesh::stream::decompressor unz(nullptr, static_cast<unsigned>(c.csize), c.compression);
  // Each prepend puts its stream directly before the loader, so the decryptor must go in first:
  // bytes then run from the source through hasher, decryptor and decompressor to the loader.
  l.prepend(&dec);
  l.prepend(&unz);
  const auto* at = static_cast<const unsigned char*>(l.load(nullptr, static_cast<unsigned>(c.size)));
  image->assign(at, at + l.loaded());
  // The hasher sees stored bytes only as the load pulls them through, so verify has to follow
  // load. ehash covers the encrypted bytes, phash the unpacked image.
  return h.verify(c.ehash.c_str()) && kesh::manifest::compute_hash({at, size_t(c.size)}) == c.phash;
}

std::string base64_of_sha256_file(const std::string& path) {
  std::string s = run("openssl dgst -sha256 -binary '" + path + "' | base64 -w0");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace kesh_test
