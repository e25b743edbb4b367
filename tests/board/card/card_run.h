// The card program run as a process on a board directory, and the board directory's tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace card_test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
};

// A shell command's exit status and its output (standard error too).
inline Outcome shell(const std::string& command) {
  Outcome r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  return r;
}

inline Outcome card(const std::string& args) {
  return shell(std::string(QUARN_CARD) + " " + args);
}

inline Outcome fsimage(const fs::path& board, const std::string& args) {
  return shell(std::string(QUARN_FSIMAGE) + " " + board.string() + " " + args);
}

// The demo board as scripts/run-card makes it.
inline bool demoBoard(const fs::path& dir) {
  return shell(std::string(QUARN_SOURCE_DIR) + "/tools/demo/demo_board.sh " + dir.string() + " " + QUARN_FSIMAGE)
             .status == 0;
}

// Every file of the board directory with its size and a checksum of its bytes.
inline std::map<std::string, std::pair<uintmax_t, size_t>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, size_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    out[fs::relative(e.path(), dir).string()] = {e.file_size(), std::hash<std::string>()(bytes)};
  }
  return out;
}

// Where the first of the lines is missing from the text, in this order; empty when all are there.
inline std::string missingInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos) return line;
    at = found + line.size();
  }
  return "";
}

// A test with a folder of its own under /tmp, removed afterwards.
class TempDirTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = test_support::scratch_dir("cardtest");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace card_test
